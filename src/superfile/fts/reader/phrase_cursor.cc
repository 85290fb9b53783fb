#include "superfile/fts/reader/phrase_cursor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "superfile/fts/reader/kernels.h"
#include "superfile/fts/short.h"

namespace korvel::superfile::fts::reader {

// A phrase's window buffers and its members' buffers. A finished phrase leaves them,
// emptied but with their capacity, to the next one built on its thread; a unit builds
// its phrases and drops them before its thread's next unit, so a few cover a query with
// several phrases.
struct PhraseScratch {
  std::vector<uint32_t> candidates;
  // Per candidate of a window filled under a bar, at least the phrase frequency there:
  // the smallest member frequency the filters saw. Empty for windows filled without one.
  std::vector<uint32_t> cand_tf;
  // Per follower, per candidate of the window: where its filter found it (retain_present's
  // places), so that verification reads the follower's block without decoding its ids
  // again; `from` is the filters' compaction, which the earlier followers' places follow.
  std::vector<std::vector<uint64_t>> places;
  std::vector<uint8_t> from;
  // Per candidate of the window, its index in the driver's block (a window is one block).
  std::array<uint8_t, 128> lead_at;
  std::vector<uint32_t> offsets;
  std::vector<size_t> order;  // members by ascending block count (stable); first drives
  std::vector<uint32_t> anchors;
  // One per member; never shrunk, so a longer phrase's buffers stay for later ones.
  std::vector<PhraseMemberBuffers> members;

  // Empties it for the next phrase. Frequency buffers keep their size: a member reads
  // only the counts it decoded.
  void clear() {
    candidates.clear();
    cand_tf.clear();
    for (auto& v : places) v.clear();
    from.clear();
    offsets.clear();
    order.clear();
    anchors.clear();
    for (auto& m : members) m.positions.clear();
  }
};

namespace {
constexpr size_t kStashedPhrases = 4;
// A group's tag, its first stream's header and most of its packed lanes and exceptions.
constexpr size_t kGroupHeadBytes = 256;

std::vector<std::unique_ptr<PhraseScratch>>& scratch_pool() {
  static thread_local std::vector<std::unique_ptr<PhraseScratch>> pool;
  return pool;
}

std::unique_ptr<PhraseScratch> take_scratch() {
  auto& pool = scratch_pool();
  if (pool.empty()) return std::make_unique<PhraseScratch>();
  std::unique_ptr<PhraseScratch> s = std::move(pool.back());
  pool.pop_back();
  return s;
}

void give_scratch(std::unique_ptr<PhraseScratch> s) {
  auto& pool = scratch_pool();
  if (pool.size() >= kStashedPhrases) return;
  s->clear();
  pool.push_back(std::move(s));
}

// Emptied vectors of cursors and members kept with their capacity: a cursor carries its
// two posting buffers inline, so even a two-term phrase's lists are past the sizes the
// allocator serves from its per-thread cache.
template <class T>
std::vector<std::vector<T>>& spare_vectors() {
  static thread_local std::vector<std::vector<T>> spare;
  return spare;
}

template <class T>
std::vector<T> take_spare() {
  auto& spare = spare_vectors<T>();
  if (spare.empty()) return {};
  std::vector<T> v = std::move(spare.back());
  spare.pop_back();
  return v;
}

template <class T>
void give_spare(std::vector<T>& v) {
  if (v.capacity() == 0) return;
  auto& spare = spare_vectors<T>();
  v.clear();
  if (spare.size() < kStashedPhrases) spare.push_back(std::move(v));
}
}  // namespace

PhraseCursor::PhraseCursor() = default;
PhraseCursor::PhraseCursor(PhraseCursor&&) noexcept = default;
PhraseCursor& PhraseCursor::operator=(PhraseCursor&&) noexcept = default;

PhraseCursor::PhraseCursor(const PhraseCursor& o)
    : members_(o.members_), filters_(o.filters_), s_(o.s_ ? std::make_unique<PhraseScratch>(*o.s_) : nullptr),
      cand_pos_(o.cand_pos_), more_(o.more_), next_start_(o.next_start_), weight_(o.weight_), bound_(o.bound_),
      doc_(o.doc_), freq_(o.freq_), pending_(o.pending_) {
  bind_members();
}

PhraseCursor& PhraseCursor::operator=(const PhraseCursor& o) {
  if (this != &o) *this = PhraseCursor(o);
  return *this;
}

void PhraseCursor::bind_members() {
  if (!s_) return;
  if (s_->members.size() < members_.size()) s_->members.resize(members_.size());
  for (size_t i = 0; i < members_.size(); ++i) members_[i].buf = &s_->members[i];
}

PhraseCursor::~PhraseCursor() {
  if (!s_) return;  // moved from, or never created
  give_spare(filters_);
  give_scratch(std::move(s_));
  give_spare(members_);
}

Result<void, FtsError> PhraseMember::decode_current_positions() {
  return decode_positions_here(static_cast<uint32_t>(cursor.pos()));
}

Result<void, FtsError> PhraseMember::decode_positions_here(uint32_t index) {
  buf->positions.clear();
  if (inline_position) {
    buf->positions.push_back(*inline_position);
    return {};
  }
  const std::span<const uint32_t> runs(cursor.tfs(), cursor.buffered());
  if (index >= runs.size()) return unexpected(FtsError::invariant("a phrase member's posting lies in its current block"));
  const size_t group_at = short_form ? 0 : cursor.current_block().positions_at;
  return positions_in(cursor.block_index(), group_at, runs, index);
}

void PhraseMember::prefetch_group(uint64_t block) const {
  if (short_form || inline_position || block == located_block) return;
  const auto span = stream.span();
  const size_t at = cursor.block_ref(block).positions_at;
  if (at >= span.size()) return;
  const size_t n = std::min(span.size() - at, kGroupHeadBytes);
  for (size_t o = 0; o < n; o += 64) __builtin_prefetch(span.data() + at + o);
}

Result<void, FtsError> PhraseMember::decode_positions_at(uint64_t block, uint32_t index) {
  buf->positions.clear();
  if (tfs_block != block) {
    tfs_block = UINT64_MAX;
    // Sized once: a block's count is kept apart, so no later block fills the buffer again.
    if (buf->tfs.size() < posting::BLOCK_LEN) buf->tfs.resize(posting::BLOCK_LEN);
    tfs_n = cursor.decode_block_tfs_into(block, buf->tfs.data());
    if (tfs_n == 0 || index >= tfs_n) return unexpected(FtsError::malformed("postings block frequencies do not decode"));
    tfs_block = block;
  }
  if (index >= tfs_n) return unexpected(FtsError::malformed("postings block frequencies do not decode"));
  return positions_in(block, cursor.block_ref(block).positions_at, {buf->tfs.data(), tfs_n}, index);
}

std::optional<uint32_t> PhraseMember::first_position_at(uint64_t block, uint32_t index) {
  if (short_form || inline_position) return std::nullopt;
  const auto span = stream.span();
  if (located_block != block) {
    const size_t at = cursor.block_ref(block).positions_at;
    const uint32_t n = cursor.block_count(block);
    // Only a packed group is located ahead of its runs: a raw one sums them to locate.
    if (n == 0 || index >= n || at >= span.size() || span[at] != 1) return std::nullopt;
    if (buf->tfs.size() < posting::BLOCK_LEN) buf->tfs.resize(posting::BLOCK_LEN);
    // The group will read its runs from `tfs`, which decode_positions_at fills for this
    // block (unless tfs_block says they are there) before any run is asked for.
    located_block = UINT64_MAX;
    size_t pos = at;
    if (!buf->group.locate_first(span, pos, {buf->tfs.data(), n})) return std::nullopt;
    located_block = block;
    located_runs = buf->tfs.data();
  }
  return buf->group.first_position(span, index);
}

Result<void, FtsError> PhraseMember::positions_in(uint64_t block, size_t group_at, std::span<const uint32_t> runs,
                                                  uint32_t index) {
  const auto span = stream.span();
  // The group reads its runs in place: a switch between the cursor's frequencies and
  // `tfs` locates it again, though for the same block.
  if (located_block != block || located_runs != runs.data()) {
    located_block = UINT64_MAX;  // a group that fails to locate is never read
    if (group_at > span.size() || !buf->group.locate_first(span, group_at, runs))
      return unexpected(FtsError::malformed("position group truncated or undecodable"));
    located_block = block;
    located_runs = runs.data();
  }
  if (!buf->group.run_positions(span, index, runs[index], buf->positions))
    return unexpected(FtsError::malformed("position run truncated or overflowing"));
  return {};
}

Result<PhraseCursor, FtsError> PhraseCursor::create(std::vector<PhraseMember> members, std::span<const uint32_t> offsets,
                                                    bool seek_first) {
  if (members.empty() || members.size() != offsets.size())
    return unexpected(FtsError::invariant("a phrase has one offset per member"));
  PhraseCursor p;
  float w = 0.0f, ratio = std::numeric_limits<float>::infinity();
  for (const auto& m : members) {
    w += m.cursor.weight();
    if (m.cursor.weight() > 0.0f) {
      const float r = m.cursor.max_score() / m.cursor.weight();
      if (!std::isnan(r) && r < ratio) ratio = r;
    }
  }
  p.weight_ = w;
  p.bound_ = w > 0.0f ? ratio * w : 0.0f;
  p.members_ = std::move(members);
  p.s_ = take_scratch();
  p.bind_members();
  p.s_->offsets.assign(offsets.begin(), offsets.end());
  p.s_->order.resize(p.members_.size());
  for (size_t i = 0; i < p.s_->order.size(); ++i) p.s_->order[i] = i;
  const auto fewer_blocks = [&](size_t a, size_t b) {
    return p.members_[a].cursor.n_blocks() < p.members_[b].cursor.n_blocks();
  };
  if (p.s_->order.size() <= 16) {
    // A phrase mostly has a few members: an insertion sort keeps ties in their order
    // without the buffer std::stable_sort allocates, once per superfile and phrase.
    for (size_t i = 1; i < p.s_->order.size(); ++i) {
      const size_t x = p.s_->order[i];
      size_t j = i;
      for (; j > 0 && fewer_blocks(x, p.s_->order[j - 1]); --j) p.s_->order[j] = p.s_->order[j - 1];
      p.s_->order[j] = x;
    }
  } else {
    std::stable_sort(p.s_->order.begin(), p.s_->order.end(), fewer_blocks);
  }
  p.pending_ = !seek_first;
  if (seek_first) KORVEL_TRY(p.seek_match(0));
  return p;
}

void PhraseCursor::clone_filters() {
  filters_ = take_spare<TermCursor>();
  filters_.reserve(s_->order.size() - 1);
  for (size_t i = 1; i < s_->order.size(); ++i) filters_.push_back(members_[s_->order[i]].cursor);
}

void PhraseCursor::refill(uint32_t s, const ColumnNorms* norms) {
  if (filters_.empty() && s_->order.size() > 1) clone_filters();
  const bool ceilings = norms != nullptr;
  TermCursor& drv = members_[s_->order[0]].cursor;
  drv.skip_to_decoded(s);
  s_->candidates.clear();
  cand_pos_ = 0;
  if (drv.exhausted()) {
    more_ = false;
    return;
  }
  s_->candidates.assign(drv.docs() + drv.pos(), drv.docs() + drv.buffered());
  size_t n = s_->candidates.size();
  // Under a bar, each candidate carries the smallest member frequency the filters see
  // (the driver's, then each decoded follower block's): the phrase occurs no more often,
  // so candidates that cannot beat the bar are passed over without moving the members.
  uint32_t* ceiling = nullptr;
  if (ceilings && drv.mode() != CursorMode::DocIdsOnly) {
    s_->cand_tf.assign(drv.tfs() + drv.pos(), drv.tfs() + drv.buffered());
    ceiling = s_->cand_tf.data();
  } else {
    s_->cand_tf.clear();
  }
  s_->places.resize(members_.size());
  s_->from.resize(n);
  // The driver's places are the candidates' indexes in its decoded block, so that their
  // verification reads its positions without walking the block to them: taken from the
  // first filter's survivors, far fewer than the window's documents.
  uint8_t* lead = s_->lead_at.data();
  if (s_->order.size() == 1)
    for (size_t x = 0; x < n; ++x) lead[x] = static_cast<uint8_t>(drv.pos() + x);
  for (size_t i = 1; i < s_->order.size() && n > 0; ++i) {
    auto& at = s_->places[s_->order[i]];
    at.resize(n);
    const size_t kept = filters_[i - 1].retain_present(s_->candidates.data(), n, ceiling, at.data(), s_->from.data());
    // The earlier filters' places follow the candidates this one keeps.
    for (size_t x = 0; x < kept; ++x) lead[x] = i == 1 ? static_cast<uint8_t>(drv.pos() + s_->from[x]) : lead[s_->from[x]];
    for (size_t e = 1; e < i; ++e) {
      auto& prev = s_->places[s_->order[e]];
      for (size_t x = 0; x < kept; ++x) prev[x] = prev[s_->from[x]];
    }
    n = kept;
  }
  s_->candidates.resize(n);
  if (ceiling) s_->cand_tf.resize(n);
  if (norms)
    for (size_t x = 0; x < n; ++x) norms->prefetch(s_->candidates[x]);
}

float PhraseCursor::window_bound(uint32_t v, uint32_t w) {
  float ratio = std::numeric_limits<float>::infinity();
  for (auto& m : members_) {
    const float mw = m.cursor.weight();
    if (!(mw > 0.0f)) continue;
    const float r = m.cursor.block_max_and_density_in_range(v, w).first / mw;
    if (!std::isnan(r) && r < ratio) ratio = r;
  }
  return ratio * weight_;
}

uint32_t PhraseCursor::next_candidate(uint32_t t, const ColumnNorms* norms, float theta, float rest) {
  const bool pruning = norms != nullptr;
  for (;;) {
    while (cand_pos_ < s_->candidates.size() && s_->candidates[cand_pos_] < t) ++cand_pos_;
    if (cand_pos_ < s_->candidates.size()) return s_->candidates[cand_pos_++];
    if (!more_) return kNoDoc;
    const uint32_t s = std::max(next_start_, t);
    members_[s_->order[0]].ready_for(s);
    TermCursor& drv = members_[s_->order[0]].cursor;
    drv.skip_to(s);
    if (drv.exhausted()) {
      more_ = false;
      return kNoDoc;
    }
    const uint32_t w = drv.current_block().last_doc;
    more_ = w != kNoDoc;
    next_start_ = w + 1;
    // One bound for the window: no member can score more in it.
    if (pruning && theta >= safe_bound(window_bound(drv.doc(), w) + rest)) {
      s_->candidates.clear();
      continue;
    }
    // The driver's group is read by the window's first verification, after the followers
    // filtered the window.
    members_[s_->order[0]].prefetch_group(drv.block_index());
    refill(s, norms);
  }
}

Result<void, FtsError> PhraseCursor::seek_match(uint32_t t, const ColumnNorms* norms, float theta, float rest) {
  pending_ = false;
  if (doc_ == kNoDoc) return {};
  const bool pruning = norms && weight_ > 0.0f && theta != -std::numeric_limits<float>::infinity() &&
                       !std::isnan(theta);
  for (;;) {
    const uint32_t c = next_candidate(t, pruning ? norms : nullptr, theta, rest);
    if (c == kNoDoc) break;
    if (pruning) {
      uint32_t fmin = UINT32_MAX;
      if (!s_->cand_tf.empty()) {
        fmin = s_->cand_tf[cand_pos_ - 1];
      } else {
        for (auto& m : members_) {
          m.ready_for(c);
          m.cursor.skip_to(c);
          fmin = std::min(fmin, m.cursor.tf());
        }
      }
      if (theta >= safe_bound(posting_score(weight_, fmin, norms->norm(c)) + rest)) continue;
    }
    KORVEL_TRY_ASSIGN(uint32_t f, verify_at(c));
    if (f > 0) {
      doc_ = c;
      return {};
    }
  }
  doc_ = kNoDoc;
  freq_ = 0;
  return {};
}

void PhraseCursor::approx_skip_to(uint32_t t) {
  if (doc_ == kNoDoc || (doc_ >= t && !pending_)) return;
  pending_ = false;
  freq_ = 0;
  doc_ = next_candidate(t, nullptr, 0.0f, 0.0f);
}

float PhraseCursor::block_bound_at(uint32_t d, uint32_t& until) {
  float ratio = std::numeric_limits<float>::infinity();
  for (auto& m : members_) {
    const float mw = m.cursor.weight();
    const float b = m.cursor.bm(d);
    until = std::min(until, m.cursor.probe_block_end());
    if (!(mw > 0.0f)) continue;
    const float r = b / mw;
    if (!std::isnan(r) && r < ratio) ratio = r;
  }
  return weight_ > 0.0f ? ratio * weight_ : std::numeric_limits<float>::infinity();
}

namespace {
// Keeps the anchors a for which a + g is among `positions`: both lists ascend, so one
// merge does.
inline void keep_followed(std::vector<uint32_t>& anchors, const std::vector<uint32_t>& positions, uint32_t g) {
  size_t kept = 0, j = 0;
  const size_t np = positions.size();
  for (const uint32_t a : anchors) {
    if (a > UINT32_MAX - g) break;  // so do all later anchors
    const uint32_t want = a + g;
    while (j < np && positions[j] < want) ++j;
    if (j == np) break;
    if (positions[j] == want) anchors[kept++] = a;
  }
  anchors.erase(anchors.begin() + static_cast<ptrdiff_t>(kept), anchors.end());
}
}  // namespace

Result<uint32_t, FtsError> PhraseCursor::verify_at(uint32_t d) {
  s_->anchors.clear();
  freq_ = 0;
  // The candidate last handed out, when d is it: its followers' places are known.
  const size_t c = cand_pos_ - 1;
  const bool placed = cand_pos_ > 0 && c < s_->candidates.size() && s_->candidates[c] == d;
  // The followers' groups load while the driver's positions are read.
  if (placed) {
    for (size_t k = 1; k < s_->order.size(); ++k) {
      const uint64_t at = s_->places[s_->order[k]][c];
      if (at != TermCursor::kNoPlace) members_[s_->order[k]].prefetch_group(at >> 7);
    }
  }
  for (size_t k = 0; k < s_->order.size(); ++k) {
    PhraseMember& m = members_[s_->order[k]];
    if (k == 0 && placed) {
      // The driver still stands in the window's block: the candidate's index there is known.
      KORVEL_TRY(m.decode_positions_here(s_->lead_at[c]));
    } else if (const uint64_t at = placed && k > 0 ? s_->places[s_->order[k]][c] : TermCursor::kNoPlace;
               at != TermCursor::kNoPlace) {
      // Most candidates hold no phrase: the member's first position there settles many
      // of them without its block's frequencies or the rest of its run.
      if (const auto first = m.first_position_at(at >> 7, static_cast<uint32_t>(at & 127))) {
        const uint64_t g = s_->offsets[s_->order[k]];
        auto& an = s_->anchors;
        size_t before = 0;
        while (before < an.size() && an[before] + g < *first) ++before;
        an.erase(an.begin(), an.begin() + static_cast<ptrdiff_t>(before));
        if (an.empty()) break;
        if (an.size() == 1 && an[0] + g == *first) continue;
        // A member held once there has only that position: one frequency read, not the
        // block's.
        if (m.cursor.block_tf_at(at >> 7, static_cast<uint32_t>(at & 127)) == 1u) {
          an.resize(an[0] + g == *first ? 1 : 0);
          if (an.empty()) break;
          continue;
        }
      }
      KORVEL_TRY(m.decode_positions_at(at >> 7, static_cast<uint32_t>(at & 127)));
    } else {
      m.ready_for(d);
      m.cursor.skip_to_decoded(d);
      if (m.cursor.doc() != d) return unexpected(FtsError::invariant("every phrase member holds the verified document"));
      KORVEL_TRY(m.decode_current_positions());
    }
    const uint32_t g = s_->offsets[s_->order[k]];
    if (k == 0) {
      for (uint32_t p : m.positions())
        if (p >= g) s_->anchors.push_back(p - g);
      continue;
    }
    keep_followed(s_->anchors, m.positions(), g);
    if (s_->anchors.empty()) break;
  }
  freq_ = static_cast<uint32_t>(s_->anchors.size());
  return freq_;
}

uint64_t PhraseCursor::fetched_bytes() const {
  uint64_t n = 0;
  for (const auto& m : members_) n += m.cursor.fetched_len() + (m.short_form ? 0 : m.stream.size());
  return n;
}

uint32_t AnyCursor::doc() const {
  if (auto* t = std::get_if<TermCursor>(&v_)) return t->doc();
  return std::get<PhraseCursor>(v_).doc();
}
uint32_t AnyCursor::freq() const {
  if (auto* t = std::get_if<TermCursor>(&v_)) return t->tf();
  return std::get<PhraseCursor>(v_).freq();
}
float AnyCursor::weight() const {
  if (auto* t = std::get_if<TermCursor>(&v_)) return t->weight();
  return std::get<PhraseCursor>(v_).weight();
}
float AnyCursor::max_score() const {
  if (auto* t = std::get_if<TermCursor>(&v_)) return t->max_score();
  return std::get<PhraseCursor>(v_).bound();
}
Result<void, FtsError> AnyCursor::skip_to(uint32_t target) {
  if (auto* t = std::get_if<TermCursor>(&v_)) {
    t->skip_to(target);
    return {};
  }
  auto& p = std::get<PhraseCursor>(v_);
  if (p.doc() >= target && !p.pending()) return {};
  return p.seek_match(target);
}
void AnyCursor::approx_skip_to(uint32_t target) {
  if (auto* t = std::get_if<TermCursor>(&v_)) t->skip_to(target);
  else std::get<PhraseCursor>(v_).approx_skip_to(target);
}
uint64_t AnyCursor::fetched_bytes() const {
  if (auto* t = std::get_if<TermCursor>(&v_)) return t->fetched_len();
  return std::get<PhraseCursor>(v_).fetched_bytes();
}
uint64_t AnyCursor::planned_ranges() const {
  if (auto* t = std::get_if<TermCursor>(&v_)) return t->fetched_len() ? 1 : 0;
  uint64_t n = 0;
  for (const auto& m : std::get<PhraseCursor>(v_).members())
    n += (m.cursor.fetched_len() ? 1 : 0) + (!m.short_form && !m.stream.empty() ? 1 : 0);
  return n;
}
std::optional<FtsError> AnyCursor::fault() const {
  if (auto* t = std::get_if<TermCursor>(&v_)) return t->fault_error();
  return std::get<PhraseCursor>(v_).fault();
}

std::optional<FtsError> PhraseCursor::fault() const {
  for (const auto& m : members_)
    if (auto f = m.cursor.fault_error()) return f;
  for (const auto& c : filters_)
    if (auto f = c.fault_error()) return f;
  return std::nullopt;
}

namespace {
// The payload of a term the memo holds inline: its document's one position in a
// positional column.
std::optional<uint32_t> inline_payload(const FetchedTermMemo* memo, const std::string& term) {
  if (!memo) return std::nullopt;
  const auto l = memo->lookup(term);
  if (l.found != FetchedTermMemo::Found::Inline) return std::nullopt;
  return std::get<FetchedTermSlot::Inline>(l.slot->v).payload;
}
}  // namespace

Result<AtomCursors, FtsError> build_atom_cursors(const FtsReader& reader, uint32_t column_id,
                                                 const std::vector<std::string>& term_atoms,
                                                 const std::vector<query::Phrase>& phrase_atoms,
                                                 const GlobalIdf* global_idf, const FetchedTermMemo* memo,
                                                 bool unscored, bool phrases_pending) {
  if (column_id >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  const ColumnMeta& col = reader.columns[column_id];
  if (!unscored) KORVEL_TRY(reader.ensure_norms(column_id));
  if (!phrase_atoms.empty() && !col.positions) return unexpected(FtsError::positions_unavailable(col.name));
  CursorBuildInputs in;
  in.global_idf = global_idf;
  in.memo = memo;
  in.mode = unscored ? CursorMode::Unscored : CursorMode::Scored;
  AtomCursors out;
  out.atoms = take_spare<std::optional<AnyCursor>>();
  out.atoms.reserve(term_atoms.size() + phrase_atoms.size());
  // One read and one opening of the dictionary serve every phrase of the list and every
  // inline member's lookup.
  std::optional<Bytes> dict_bytes;
  std::optional<utils::terms::TermBlocks> dict;
  auto open_dict_once = [&]() -> Result<const utils::terms::TermBlocks*, FtsError> {
    if (!dict) {
      KORVEL_TRY_ASSIGN(dict_bytes, reader.dict_bytes());
      KORVEL_TRY_ASSIGN(auto d, FtsReader::open_dict(*dict_bytes));
      dict.emplace(std::move(d));
    }
    return &*dict;
  };
  // The inputs of one term list: the shared dictionary unless the memo covers the list.
  auto inputs_for = [&](const std::vector<std::string>& terms) -> Result<CursorBuildInputs, FtsError> {
    CursorBuildInputs i = in;
    if (!(in.memo && in.memo->covers(terms))) {
      KORVEL_TRY(open_dict_once());
      i.dict_bytes = &*dict_bytes;
    }
    return i;
  };
  if (!term_atoms.empty()) {
    KORVEL_TRY_ASSIGN(CursorBuildInputs tin, inputs_for(term_atoms));
    KORVEL_TRY_ASSIGN(auto opt, build_term_cursors_opt(reader, column_id, term_atoms, tin));
    ++out.lookup_groups;
    for (auto& c : opt) {
      if (c) out.atoms.emplace_back(std::in_place, std::move(*c));
      else out.atoms.emplace_back();
    }
  }
  const uint64_t pos_start = reader.positions_range.first;
  const uint64_t pos_len = reader.positions_range.second >= pos_start ? reader.positions_range.second - pos_start : 0;
  for (const auto& ph : phrase_atoms) {
    KORVEL_TRY_ASSIGN(CursorBuildInputs pin, inputs_for(ph.terms));
    // A phrase member's bound only serves pruning under a bar, which phrase units seldom
    // have; a short-form member's would cost a norm read per posting at every build.
    pin.short_bounds = false;
    // No block is decoded up front: the driver's walk and the followers' filters decode
    // just the blocks the candidates reach.
    pin.blocks_by_caller = true;
    std::vector<PhraseMember> members = take_spare<PhraseMember>();
    members.reserve(ph.terms.size());
    bool absent = false;
    // Members are built in place from each cursor as it is made: a cursor carries its
    // posting buffers inline, so each move copies them.
    KORVEL_TRY(each_term_cursor(reader, column_id, ph.terms, pin, [&](size_t i, TermCursor* c) {
      if (!c) {
        absent = true;
        return;
      }
      members.emplace_back(std::move(*c), Bytes{}, std::nullopt, false, UINT64_MAX, nullptr, UINT64_MAX, 0u, nullptr);
      members.back().cursor.slot = static_cast<uint32_t>(i);
    }));
    ++out.lookup_groups;
    if (absent || ph.terms.empty()) {
      give_spare(members);
      out.atoms.emplace_back();
      continue;
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges = take_spare<std::pair<uint64_t, uint64_t>>();
    std::vector<size_t> range_member = take_spare<size_t>();
    for (size_t i = 0; i < members.size(); ++i) {
      PhraseMember& m = members[i];
      if (m.cursor.resident() && m.cursor.body().empty()) {
        // An inline member's one position is its entry's payload, which the memo holds
        // when the cursor came from it: the dictionary (the whole section read and
        // opened) is only for terms the memo does not cover.
        if (auto at = inline_payload(pin.memo, ph.terms[i])) {
          m.inline_position = *at;
          continue;
        }
        KORVEL_TRY_ASSIGN(const utils::terms::TermBlocks* td, open_dict_once());
        ++out.lookup_groups;
        auto e = td->lookup(utils::terms::make_key(col.name, ph.terms[i]));
        if (!e) return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", e.error().message)));
        if (!*e) return unexpected(FtsError::invariant("inline member cursor was built from this dict"));
        auto* il = std::get_if<utils::terms::InlineEntry>(&**e);
        if (!il) return unexpected(FtsError::invariant("inline cursor from a PFOR dictionary entry"));
        m.inline_position = il->payload;
      } else if (m.cursor.resident()) {
        // The cursor decoded the body at build and kept where its positions start.
        const auto at = m.cursor.short_positions_offset();
        if (!at) return unexpected(FtsError::invariant("positional short body"));
        m.short_form = true;
        m.stream = m.cursor.body().slice(*at, m.cursor.body().size() - *at);
      } else {
        KORVEL_TRY_ASSIGN(TermMeta meta, TermMeta::parse(m.cursor.body().span(), 0, true));
        if (meta.term_positions_length > 0) {
          if (meta.term_positions_offset > pos_len || meta.term_positions_length > pos_len - meta.term_positions_offset)
            return unexpected(FtsError::malformed("term positions range runs past positions region"));
          const uint64_t at = pos_start + meta.term_positions_offset;
          // Held bytes are cut in place; only the rest go to one batched read.
          if (auto now = reader.source.try_get_range_sync(at, at + meta.term_positions_length)) {
            m.stream = std::move(*now);
            continue;
          }
          ranges.emplace_back(at, at + meta.term_positions_length);
          range_member.push_back(i);
        }
      }
    }
    if (!ranges.empty()) {
      auto got = reader.source.get_ranges_parallel(ranges);
      if (!got) return unexpected(FtsError::range_fetch("fts/positions term", std::move(got.error())));
      for (size_t r = 0; r < ranges.size(); ++r) members[range_member[r]].stream = (*got)[r];
    }
    give_spare(ranges);
    give_spare(range_member);
    KORVEL_TRY_ASSIGN(auto pc, PhraseCursor::create(std::move(members), ph.offsets, !phrases_pending));
    out.atoms.emplace_back(std::in_place, std::move(pc));
  }
  return out;
}

void recycle_atoms(AtomCursors& a) { give_spare(a.atoms); }

std::vector<AnyCursor> spare_atom_list() { return take_spare<AnyCursor>(); }

void recycle_atom_list(std::vector<AnyCursor>& v) { give_spare(v); }

}  // namespace korvel::superfile::fts::reader
