#include "superfile/fts/reader/term_cursor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <xxhash.h>

#include <bit>
#include <cstring>
#include <limits>
#include <tuple>

#include "superfile/fts/reader/intersect.h"
#include "superfile/fts/short.h"
#include "superfile/fts/term_body.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::fts::reader {

namespace {

float running_max(float acc, float x) {
  if (std::isnan(x)) return acc;
  if (std::isnan(acc) || x > acc) return x;
  return acc;
}

// The first index of v[lo, hi) whose value is above x (hi when none), by a binary search
// without branches: a walk to it mispredicts its exit about once a block.
size_t first_above(const uint32_t* v, size_t lo, size_t hi, uint32_t x) {
  if (lo >= hi) return hi;
  const uint32_t* base = v + lo;
  size_t len = hi - lo;
  while (len > 1) {
    const size_t half = len / 2;
    base = base[half] <= x ? base + half : base;
    len -= half;
  }
  return static_cast<size_t>(base - v) + (*base <= x);
}

// The first index of v[lo, hi) whose value is not below x (hi when none): the search
// above for x - 1, and lo itself for x = 0.
size_t first_not_below(const uint32_t* v, size_t lo, size_t hi, uint32_t x) {
  return x == 0 ? lo : first_above(v, lo, hi, x - 1);
}

// The set bits of the 64-bit words [0, w) at p plus those of word w under `below`. The
// build targets CPUs without a popcount instruction, where std::popcount is a library
// call per word; a filter ranks a bitset block's bits once per kept candidate, so the
// instruction is used where the CPU has it.
__attribute__((target("popcnt"))) uint64_t rank_bits_hw(const uint8_t* p, uint64_t w, uint64_t below) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < w; ++i) n += static_cast<uint64_t>(__builtin_popcountll(utils::le::load_u64(p + 8 * i)));
  return n + static_cast<uint64_t>(__builtin_popcountll(utils::le::load_u64(p + 8 * w) & below));
}

uint64_t rank_bits_sw(const uint8_t* p, uint64_t w, uint64_t below) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < w; ++i) n += static_cast<uint64_t>(std::popcount(utils::le::load_u64(p + 8 * i)));
  return n + static_cast<uint64_t>(std::popcount(utils::le::load_u64(p + 8 * w) & below));
}

uint64_t rank_bits(const uint8_t* p, uint64_t w, uint64_t below) {
  static const bool hw = __builtin_cpu_supports("popcnt");
  return hw ? rank_bits_hw(p, w, below) : rank_bits_sw(p, w, below);
}

// At most this many candidates in one block are sought one by one instead of merged.
constexpr size_t kSoughtCandidates = 8;

// merge_ids for candidates a[i, na), each at most b[nb - 1]: each is found by a binary
// search in b from the last one's place. Stops with j at the first id not below the last
// candidate, no further than a merge would.
MergeStop seek_ids(const uint32_t* a, size_t i, size_t na, const uint32_t* b, size_t j, size_t nb, uint8_t* ia,
                   uint8_t* jb) {
  size_t n = 0;
  for (; i < na; ++i) {
    const uint32_t x = a[i];
    j = first_not_below(b, j, nb, x);
    if (j < nb && b[j] == x) {
      ia[n] = static_cast<uint8_t>(i);
      jb[n] = static_cast<uint8_t>(j);
      ++n;
    }
  }
  return {i, j, n};
}

// The first index of v[0, n) whose value is >= x, for ascending v with v[n - 1] >= x. The
// whole block is searched, so its steps are as many for every probe of a block and all
// predicted; a walk from the current posting mispredicts its exit on most probes.
size_t first_at_least(const uint32_t* v, size_t n, uint32_t x) { return first_not_below(v, 0, n, x); }

// The first index of v[from, n) whose value is >= x, for ascending v with v[n - 1] >= x.
// Probes mostly land on or within a few postings of the last one: the posting stood on is
// checked, then eight are compared at once (the block's last eight near its end), and only
// a longer way on searches the block. A walk there mispredicts its exit on most probes.
[[gnu::always_inline]] inline size_t first_at_least_from(const uint32_t* v, size_t from, size_t n, uint32_t x) {
  if (n < 8) return std::max(from, first_at_least(v, n, x));
  if (v[from] >= x) return from;
  const size_t at = std::min(from, n - 8);
  // Signed compares of biased values order unsigned ids.
  const __m128i bias = _mm_set1_epi32(INT32_MIN);
  const __m128i xs = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(x)), bias);
  const __m128i lo = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at)), bias);
  const __m128i hi = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at + 4)), bias);
  const unsigned below = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(xs, lo)))) |
                         static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(xs, hi)))) << 4;
  // Ids before `from` that are >= x lie below one that is: `from` itself is the answer then.
  if (below != 0xFFu) return std::max(from, at + static_cast<size_t>(std::countr_one(below)));
  // All eight from `from` are below x (a window ending at n holds v[n - 1] >= x).
  return first_at_least(v, n, x);
}

struct Weights {
  float weight = 0;
  float local = 0;
  const ColumnNorms* norms = nullptr;
};

Result<Weights, FtsError> weights(const ColumnMeta& column, uint64_t df, std::optional<float> global_idf,
                                  uint32_t qtf, CursorMode mode) {
  Weights w;
  if (mode != CursorMode::Scored) return w;
  KORVEL_TRY_ASSIGN(w.norms, column.norms_view());
  w.local = local_idf(w.norms->docs_with_tokens, df);
  const float idf = global_idf.value_or(w.local);
  w.weight = idf * static_cast<float>(qtf);
  return w;
}
}  // namespace

Result<TermMeta, FtsError> TermMeta::parse(std::span<const uint8_t> bytes, uint64_t o, bool p) {
  const uint64_t L = bytes.size();
  const uint64_t h = o + (p ? 32 : 20);
  if (o > L || h > L) return unexpected(FtsError::malformed("term metadata offset out of postings region"));
  TermMeta m;
  m.df = utils::le::u32_at(bytes, o);
  const uint64_t postings_length = utils::le::u32_at(bytes, o + 12);
  m.block_count = utils::le::u32_at(bytes, o + 16);
  if (p) {
    m.term_positions_offset = utils::le::u64_at(bytes, o + 20);
    m.term_positions_length = utils::le::u32_at(bytes, o + 28);
  }
  if (o + postings_length > L) return unexpected(FtsError::malformed("term postings length exceeds the fetched term range"));
  const uint64_t e = p ? 14 : 10;
  if (h + e * m.block_count > L) return unexpected(FtsError::malformed("skip table runs past postings region"));
  const uint64_t c = 8 * ((m.block_count + 31) / 32);
  if (c > postings_length) return unexpected(FtsError::malformed("coarse block-max table larger than the term region"));
  m.skip_at = h;
  m.skip_entry_len = e;
  m.coarse_at = o + postings_length - c;
  m.has_coarse_table = true;
  return m;
}

std::pair<uint64_t, uint64_t> TermMeta::block_range_in_term(const TermMeta& m, std::span<const uint8_t> bytes,
                                                            uint64_t b, std::optional<uint64_t> known_start) {
  auto block_len = [&](uint64_t k) { return uint64_t{utils::le::u16_at(bytes, m.skip_at + k * m.skip_entry_len + 4)}; };
  uint64_t start = 0;
  if (known_start) {
    start = *known_start;
  } else {
    const uint64_t g = b / term_body::kCoarseGroup;
    start = utils::le::u32_at(bytes, m.coarse_at + 8 * g + 4);
    for (uint64_t k = g * term_body::kCoarseGroup; k < b; ++k) start += block_len(k);
  }
  return {start, start + block_len(b)};
}

std::vector<std::pair<float, uint64_t>> TermMeta::coarse_group_bounds(std::span<const uint8_t> bytes, uint64_t lo,
                                                                      uint64_t hi, float scale) const {
  hi = std::min<uint64_t>(hi, (block_count + term_body::kCoarseGroup - 1) / term_body::kCoarseGroup);
  std::vector<std::pair<float, uint64_t>> out;
  for (uint64_t g = lo; g < hi; ++g)
    out.emplace_back(next_up(std::bit_cast<float>(utils::le::u32_at(bytes, coarse_at + 8 * g))) * scale, g);
  return out;
}

namespace {
size_t table_bytes(const KnownLayout::Table& t) {
  return sizeof(t) + t.blocks.size() * sizeof(BlockRef) + (t.docs.capacity() + t.tfs.capacity()) * sizeof(uint32_t);
}

uint64_t digest_of(std::span<const uint8_t> body) { return XXH3_64bits(body.data(), body.size()); }
}  // namespace

KnownLayout::~KnownLayout() {
  if (budget_ && taken_) budget_->give_back(taken_);
}

void KnownLayout::offer(Table t) {
  std::lock_guard lock(mu_);
  if (kept_) return;
  const size_t bytes = table_bytes(t);
  if (budget_ && !budget_->take(bytes)) return;
  taken_ = budget_ ? bytes : 0;
  if constexpr (utils::kDebugChecks) t.digest = digest_of({t.body, t.len});
  kept_ = std::make_unique<const Table>(std::move(t));
  view_.store(kept_.get(), std::memory_order_release);
}

bool KnownLayout::accepts() const {
  return view_.load(std::memory_order_acquire) == nullptr && (!budget_ || budget_->has_room());
}

void KnownLayout::check_digest(const Table& t, std::span<const uint8_t> body) {
  KORVEL_DEBUG_CHECK(t.digest == digest_of(body),
                     "a kept postings layout is matched only by the bytes it was made from");
}

namespace {
// A block table that does not match its body, with the term header's own message when
// it has one.
FtsError table_mismatch(std::span<const uint8_t> body, bool positions) {
  auto meta = TermMeta::parse(body, 0, positions);
  if (!meta) return std::move(meta).error();
  return FtsError::malformed("term block table does not match the term body");
}

// The block table and its largest bound, laid out by one pass over the skip table that
// also checks the block extents and their order.
Result<std::pair<BlockTable, float>, FtsError> walk_block_table(term_body::BlockBodyLayout& layout,
                                                                std::span<const uint8_t> body, float scale,
                                                                bool positions) {
  BlockTable blocks(layout.block_count);
  BlockRef* out = &blocks.set(0);
  float mx = 0.0f;
  // The first entry's id is never below this, so only later entries can break the order.
  uint32_t prev_last = 0;
  bool ascending = true;
  const bool fills = layout.walk_skips(body, [&](uint32_t k, const term_body::SkipEntry& se, uint64_t at) {
    ascending &= k == 0 || se.last_doc > prev_last;
    prev_last = se.last_doc;
    const float bound = next_up(se.block_max) * scale;
    // As running_max: the maximum starts at 0 and a NaN bound never raises it.
    mx = bound > mx ? bound : mx;
    out[k] = BlockRef{at, at + se.block_len, se.last_doc, bound, se.positions_at};
  });
  // A table that does not fill the body is refused before an unordered one.
  if (!fills) return unexpected(table_mismatch(body, positions));
  if (!ascending) return unexpected(FtsError::malformed("term skip table is not ascending"));
  return std::make_pair(std::move(blocks), mx);
}
}  // namespace

Result<TermCursor, FtsError> TermCursor::new_block(Bytes body, const ColumnMeta& column,
                                                   std::optional<float> global_idf, uint32_t qtf, CursorMode mode,
                                                   KnownLayout* known, bool blocks_by_caller) {
  // The header first; the block extents are checked by the same pass over the skip
  // table that builds the block table.
  auto layout = term_body::BlockBodyLayout::parse_header(body.span(), column.positions);
  if (!layout) return unexpected(table_mismatch(body.span(), column.positions));
  KORVEL_TRY_ASSIGN(Weights w, weights(column, layout->df, global_idf, qtf, mode));
  float s = 1.0f;
  if (mode == CursorMode::Scored) {
    KORVEL_TRY_ASSIGN(s, bound_decoder(column, w.weight, w.local));
  }
  TermCursor c;
  c.mode_ = mode;
  c.n_docs_ = column.n_docs;
  c.weight_ = w.weight;
  c.df_ = layout->df;
  c.bound_scale_ = s;
  c.positions_ = column.positions;
  if (const KnownLayout::Table* kept = known ? known->match(body.span(), s) : nullptr) {
    c.blocks_ = kept->blocks;
    c.max_score_ = kept->max_score;
  } else {
    KORVEL_TRY_ASSIGN(auto walked, walk_block_table(*layout, body.span(), s, column.positions));
    std::tie(c.blocks_, c.max_score_) = std::move(walked);
    if (known && known->accepts()) {
      KnownLayout::Table t;
      t.body = body.data();
      t.len = body.size();
      t.scale_bits = std::bit_cast<uint32_t>(s);
      t.max_score = c.max_score_;
      t.blocks = c.blocks_;
      known->offer(std::move(t));
    }
  }
  c.body_ = std::move(body);
  if (!c.blocks_.empty() && !blocks_by_caller) c.decode_current_block();
  return c;
}

Result<TermCursor::ShortLayout, FtsError> TermCursor::lay_out_short(const Bytes& body, const ColumnMeta& column,
                                                                    KnownLayout* known) {
  if (const KnownLayout::Table* kept = known ? known->match(body.span()) : nullptr) {
    const size_t n = kept->docs.size();
    std::copy_n(kept->docs.data(), n, docs_.data());
    std::copy_n(kept->tfs.data(), n, tfs_.data());
    return ShortLayout{static_cast<uint32_t>(n), kept->positions_offset};
  }
  auto dec = short_form::decode_short(body.span(), column.positions, docs_, tfs_);
  if (!dec || dec->count == 0 || dec->count > 128)
    return unexpected(FtsError::malformed("short-form term body does not decode"));
  const uint32_t n = dec->count;
  for (uint32_t i = 0; i < n; ++i)
    if ((i > 0 && docs_[i] <= docs_[i - 1]) || docs_[i] >= column.n_docs)
      return unexpected(FtsError::malformed("short-form term body does not decode"));
  if (known && known->accepts()) {
    KnownLayout::Table t;
    t.body = body.data();
    t.len = body.size();
    t.docs.assign(docs_.data(), docs_.data() + n);
    t.tfs.assign(tfs_.data(), tfs_.data() + n);
    t.positions_offset = dec->positions_offset;
    known->offer(std::move(t));
  }
  return ShortLayout{n, dec->positions_offset};
}

Result<TermCursor, FtsError> TermCursor::for_body(Bytes body, bool short_form, const ColumnMeta& column,
                                                  std::optional<float> global_idf, uint32_t qtf, CursorMode mode,
                                                  bool short_bound, KnownBound* known,
                                                  KnownLayout* known_layout, bool blocks_by_caller) {
  if (!short_form) return new_block(std::move(body), column, global_idf, qtf, mode, known_layout, blocks_by_caller);
  TermCursor c;
  KORVEL_TRY_ASSIGN(const ShortLayout laid, c.lay_out_short(body, column, known_layout));
  const uint32_t n = laid.count;
  KORVEL_TRY_ASSIGN(Weights w, weights(column, n, global_idf, qtf, mode));
  float mx = 0.0f;
  if (mode == CursorMode::Scored && !short_bound) {
    mx = std::numeric_limits<float>::infinity();
  } else if (mode == CursorMode::Scored) {
    if (auto kept = known ? known->get() : std::nullopt) {
      mx = *kept;
    } else {
      for (uint32_t i = 0; i < n; ++i) mx = running_max(mx, posting_score(w.weight, c.tfs_[i], w.norms->norm(c.docs_[i])));
      if (known) known->set(mx);
    }
  }
  c.mode_ = mode;
  c.n_docs_ = column.n_docs;
  c.weight_ = w.weight;
  c.max_score_ = mx;
  c.df_ = n;
  c.buffered_ = n;
  c.resident_ = true;
  c.short_positions_at_ = laid.positions_offset;
  c.blocks_ = BlockTable(1);
  c.blocks_.set(0) = BlockRef{0, 0, c.docs_[n - 1], mx, 0};
  c.body_ = std::move(body);
  return c;
}

Result<TermCursor, FtsError> TermCursor::new_inline(uint32_t doc, uint32_t tf, const ColumnMeta& column,
                                                    std::optional<float> global_idf, uint32_t qtf, CursorMode mode) {
  if (doc >= column.n_docs) return unexpected(FtsError::malformed("inline posting names a document past the region"));
  KORVEL_TRY_ASSIGN(Weights w, weights(column, 1, global_idf, qtf, mode));
  TermCursor c;
  c.mode_ = mode;
  c.n_docs_ = column.n_docs;
  c.weight_ = w.weight;
  c.max_score_ = mode == CursorMode::Scored ? posting_score(w.weight, tf, w.norms->norm(doc)) : 0.0f;
  c.docs_[0] = doc;
  c.tfs_[0] = tf;
  c.df_ = 1;
  c.buffered_ = 1;
  c.resident_ = true;
  c.blocks_ = BlockTable(1);
  c.blocks_.set(0) = BlockRef{0, 0, doc, c.max_score_, 0};
  return c;
}

void TermCursor::fail(std::string why) {
  if (!fault_) fault_ = std::move(why);
  lazy_offset_ = kNotLazy;
  docs_valid_ = false;
  tfs_valid_ = true;
  block_ = blocks_.size();
  buffered_ = 0;
  pos_ = 0;
}

uint32_t TermCursor::decode_block_into(size_t b, bool ids_only, uint32_t* docs, uint32_t* tfs) const {
  const BlockRef& r = blocks_[b];
  auto bytes = body_.span().subspan(r.start, r.end - r.start);
  std::optional<uint32_t> prev;
  if (b > 0) prev = blocks_[b - 1].last_doc;
  const posting::BlockHeader* h = header_of(b);
  if (!h) {
    // Parsed again only for its message.
    fault_ = fault_.value_or(
        fmt::format("postings block {} does not decode: {}", b, posting::BlockHeader::parse(bytes, prev).error()));
    return 0;
  }
  const std::span<uint32_t> ds(docs, 128), ts(tfs, 128);
  Result<uint32_t, std::string> n = uint32_t{0};
  bool rising = false;  // checked by the decode while it sums the ids
  if (ids_only && h->kind == posting::kPatched) {
    // Where its tf exceptions start is kept, so a later frequency read skips the doc ones.
    auto at = posting::decode_patched_doc_ids(bytes, *h, ds, &rising);
    if (at) header_cache_.tf_exceptions_at = *at;
    n = at ? Result<uint32_t, std::string>(uint32_t{h->count}) : unexpected(std::move(at).error());
  } else {
    n = ids_only ? posting::decode_block_doc_ids(bytes, *h, ds, &rising)
                 : posting::decode_block(bytes, *h, ds, ts, &rising);
  }
  if (!n) {
    fault_ = fault_.value_or(fmt::format("postings block {} does not decode: {}", b, n.error()));
    return 0;
  }
  const uint32_t cnt = *n;
  if (cnt == 0 || cnt != h->count) {
    fault_ = fault_.value_or(fmt::format("postings block {} holds {} postings, its header says {}", b, cnt, h->count));
    return 0;
  }
  if (!rising || (prev && docs[0] <= *prev)) {
    fault_ = fault_.value_or(fmt::format("postings block {} ids are not ascending", b));
    return 0;
  }
  const uint32_t last = docs[cnt - 1];
  if (last != r.last_doc || last >= n_docs_) {
    fault_ = fault_.value_or(
        fmt::format("postings block {} ends at document {}, its skip entry says {}", b, last, r.last_doc));
    return 0;
  }
  return cnt;
}

bool TermCursor::decode_current_block(bool with_tfs) {
  lazy_offset_ = kNotLazy;
  docs_valid_ = false;
  const bool ids_only = mode_ == CursorMode::DocIdsOnly || !with_tfs;
  const uint32_t cnt = decode_block_into(block_, ids_only, docs_.data(), tfs_.data());
  if (cnt == 0) {
    fail(fault_.value_or("postings block does not decode"));
    return false;
  }
  buffered_ = cnt;
  pos_ = 0;
  docs_valid_ = true;
  // DocIdsOnly cursors never read frequencies.
  tfs_valid_ = !ids_only || mode_ == CursorMode::DocIdsOnly;
  return true;
}

bool TermCursor::decode_tfs_of(size_t b, std::span<uint32_t> tfs) const {
  const posting::BlockHeader* h = header_of(b);
  if (!h) return false;
  const BlockRef& r = blocks_[b];
  auto bytes = body_.span().subspan(r.start, r.end - r.start);
  // The cached header is block b's, so a remembered exception offset is b's too.
  const size_t at = h->kind == posting::kPatched ? header_cache_.tf_exceptions_at : 0;
  return static_cast<bool>(at ? posting::decode_patched_tfs(bytes, *h, at, tfs) : posting::decode_block_tfs(bytes, *h, tfs));
}

uint32_t TermCursor::decode_block_tfs_into(size_t b, uint32_t* tfs) const {
  if (decode_tfs_of(b, std::span<uint32_t>(tfs, 128))) return header_of(b)->count;
  if (!fault_) fault_ = fmt::format("postings block {} frequencies do not decode", b);
  return 0;
}

std::optional<uint32_t> TermCursor::block_tf_at(size_t b, uint32_t index) const {
  if (b >= blocks_.size() || resident_) return std::nullopt;
  const posting::BlockHeader* h = header_of(b);
  if (!h || index >= h->count) return std::nullopt;
  const BlockRef& r = blocks_[b];
  auto tf = posting::tf_at(body_.span().subspan(r.start, r.end - r.start), *h, index);
  if (!tf) return std::nullopt;
  return *tf;
}

void TermCursor::load_tfs() const {
  tfs_valid_ = true;
  if (block_ >= blocks_.size() || resident_) return;
  if (decode_tfs_of(block_, tfs_)) return;
  tfs_.fill(0);
  if (!fault_) fault_ = fmt::format("postings block {} frequencies do not decode", block_);
}

std::optional<uint32_t> TermCursor::probe_tf(uint32_t d) {
  const auto& bl = blocks_;
  const size_t nb = bl.size();
  size_t b = std::max(member_, block_);
  // A probe moves on by one block about as often as not: that step is added without a branch.
  if (b < nb) b += bl[b].last_doc < d;
  while (b < nb && bl[b].last_doc < d) ++b;
  member_ = b;
  if (b >= nb) return std::nullopt;
  if (resident_ || (b == block_ && docs_valid_)) {
    if (b != block_) return std::nullopt;
    // The block's last id is >= d; postings before pos_ are never taken again.
    pos_ = first_at_least_from(docs_.data(), pos_, buffered_, d);
    if (docs_[pos_] != d) return std::nullopt;
    return tf();
  }
  // Bit tests while a block is probed now and then; a block probed often is decoded.
  if (b != probed_block_) {
    probed_block_ = b;
    block_probes_ = 0;
  }
  if (++block_probes_ <= 2 && is_bitset_block(b)) return bitset_probe(b, d);
  block_ = b;
  probe_ = std::max(probe_, block_);
  // Most probes miss: the frequencies are decoded for a hit.
  if (!decode_current_block(false)) return std::nullopt;
  pos_ = first_at_least_from(docs_.data(), 0, buffered_, d);
  if (docs_[pos_] != d) return std::nullopt;
  return tf();
}

bool TermCursor::contains(uint32_t d) {
  const auto& bl = blocks_;
  size_t b = std::max(member_, block_);
  while (b < bl.size() && bl[b].last_doc < d) ++b;
  member_ = b;
  if (b >= bl.size()) return false;
  if (!resident_ && !(b == block_ && docs_valid_)) {
    if (is_bitset_block(b)) {
      auto v = bitset_view(b);
      return v && v->word_of(d).has_value();
    }
    block_ = b;
    probe_ = std::max(probe_, block_);
    if (!decode_current_block(false)) return false;
  }
  return std::binary_search(docs_.data(), docs_.data() + buffered_, d);
}

uint32_t TermCursor::tf_at_contained(uint32_t d) {
  const size_t b = member_;
  if (b < blocks_.size() && (resident_ || (b == block_ && docs_valid_))) {
    const uint32_t* begin = docs_.data();
    const uint32_t* end = begin + buffered_;
    const uint32_t* at = std::lower_bound(begin, end, d);
    KORVEL_DEBUG_CHECK(at != end && *at == d, "contains(doc) confirmed presence");
    if (at == end || *at != d || mode_ == CursorMode::DocIdsOnly) return 0;
    if (!tfs_valid_) load_tfs();
    return tfs_[static_cast<size_t>(at - begin)];
  }
  const auto tf = b < blocks_.size() ? bitset_probe(b, d) : std::nullopt;
  KORVEL_DEBUG_CHECK(tf || fault_, "doc confirmed present");
  return tf.value_or(0);
}

std::optional<TermCursor::BitsetView> TermCursor::bitset_view(size_t b) {
  const BlockRef& r = blocks_[b];
  BitsetView v;
  v.bytes = body_.span().subspan(r.start, r.end - r.start);
  const posting::BlockHeader* h = header_of(b);
  if (h && !header_cache_.view_ok) {
    const uint64_t tf_len = 16ull * h->tf_bits;
    if (h->kind == posting::kBitset && h->tf_bits <= 32 && v.bytes.size() >= h->header_len + tf_len) {
      header_cache_.view_ok = true;
      header_cache_.set_len = (v.bytes.size() - h->header_len - tf_len) / 8 * 8;
    }
  }
  if (!h || !header_cache_.view_ok) {
    fail(fmt::format("postings block {} does not decode: bad bitset header", b));
    return std::nullopt;
  }
  v.h = *h;
  v.set_len = header_cache_.set_len;
  return v;
}

std::optional<uint32_t> TermCursor::bitset_probe(size_t b, uint32_t d) {
  auto v = bitset_view(b);
  if (!v) return std::nullopt;
  auto w = v->word_of(d);
  if (!w) return std::nullopt;
  const uint64_t idx = v->rank_of(d, *w);
  if (idx >= 128) {
    fail(fmt::format("postings block {} holds more documents than a block", b));
    return std::nullopt;
  }
  if (mode_ == CursorMode::DocIdsOnly) return 0u;
  auto tf = posting::bitset_tf_at(v->bytes, v->h, static_cast<uint32_t>(idx));
  if (!tf) {
    fail(fmt::format("postings block {} does not decode: {}", b, tf.error()));
    return std::nullopt;
  }
  return *tf;
}

size_t TermCursor::retain_present(uint32_t* cands, size_t n, uint32_t* tf_ceiling, uint64_t* at, uint8_t* from) {
  if (mode_ == CursorMode::DocIdsOnly) tf_ceiling = nullptr;
  if (!from) at = nullptr;
  const auto& bl = blocks_;
  size_t kept = 0, i = 0;
  while (i < n && !exhausted()) {
    size_t b = std::max(member_, block_);
    while (b < bl.size() && bl[b].last_doc < cands[i]) ++b;
    member_ = b;
    if (b >= bl.size()) break;
    const uint32_t last = bl[b].last_doc;
    const bool decoded = resident_ || (b == block_ && docs_valid_);
    if (!decoded && is_bitset_block(b)) {
      // Bit tests: the block is never unpacked.
      auto v = bitset_view(b);
      if (!v) return 0;
      // A kept candidate's place is its bit's rank: a phrase then reads its positions
      // without unpacking the block's ids. A rank past the block's count (a block whose
      // bits disagree with its header) is left to the decoding path, which checks it.
      for (; i < n && cands[i] <= last; ++i)
        if (const auto w = v->word_of(cands[i])) {
          if (tf_ceiling) tf_ceiling[kept] = tf_ceiling[i];
          if (at) {
            const uint64_t r = v->rank_of(cands[i], *w);
            at[kept] = r < v->h.count ? (uint64_t{b} << 7) | r : kNoPlace;
            from[kept] = static_cast<uint8_t>(i);
          }
          cands[kept++] = cands[i];
        }
      continue;
    }
    if (!decoded) {
      block_ = b;
      probe_ = std::max(probe_, block_);
      if (!decode_current_block(false)) return 0;
    }
    // A merge of the candidates up to the block's end with its ids. pos_ stays in range:
    // the block's last id is at least every candidate merged here.
    const size_t e = first_above(cands, i, n, last);
    uint8_t mi[256], mj[256];
    // A window mostly leaves one or two candidates in a follower's block: a search for
    // each costs a few steps where a merge walks the block.
    const MergeStop ms = e - i <= kSoughtCandidates ? seek_ids(cands, i, e, docs_.data(), pos_, buffered_, mi, mj)
                                                    : merge_ids(cands, i, e, docs_.data(), pos_, buffered_, mi, mj);
    if (at) {
      for (size_t m = 0; m < ms.n; ++m) {
        at[kept + m] = resident_ ? kNoPlace : (uint64_t{b} << 7) | mj[m];
        from[kept + m] = mi[m];
      }
    }
    if (tf_ceiling && ms.n > 0) {
      if (!tfs_valid_) load_tfs();
      for (size_t m = 0; m < ms.n; ++m) {
        tf_ceiling[kept] = std::min(tf_ceiling[mi[m]], tfs_[mj[m]]);
        cands[kept++] = cands[mi[m]];
      }
    } else {
      for (size_t m = 0; m < ms.n; ++m) cands[kept++] = cands[mi[m]];
    }
    pos_ = std::min(ms.j, buffered_ - 1);
    i = e;
  }
  return fault_ ? 0 : kept;
}

void TermCursor::advance_block(bool with_tfs) {
  if (lazy_offset_ != kNotLazy && !next_lazy()) return;
  ++block_;
  probe_ = std::max(probe_, block_);
  pos_ = 0;
  if (block_ >= blocks_.size() || resident_) {
    block_ = blocks_.size();
    return;
  }
  decode_current_block(with_tfs);
}

bool TermCursor::next_lazy() {
  const uint32_t c = docs_[0];
  if (lazy_probes_ == 0) {
    // One more bit search in the block; past its last set bit the walk moves on.
    lazy_probes_ = 1;
    auto v = bitset_view(block_);
    if (!v) return false;
    if (c != kNoDoc)
      if (auto hit = v->next_set(uint64_t{c} + 1 - v->h.base)) {
        publish_lazy(*hit, *v);
        return false;
      }
    lazy_offset_ = kNotLazy;
    return true;
  }
  // A walk through the block: decode it and step past c.
  if (lazy_misses_ < 255) ++lazy_misses_;
  if (!decode_current_block(false)) return false;
  while (pos_ < buffered_ && docs_[pos_] <= c) ++pos_;
  return pos_ >= buffered_;
}

void TermCursor::skip_to(uint32_t d) {
  if (block_ >= blocks_.size()) return;
  if (blocks_[block_].last_doc >= d) {
    if (lazy_offset_ != kNotLazy) [[unlikely]] {
      if (docs_[0] < d) skip_to_cross_block(d);
      return;
    }
    while (docs_[pos_] < d) ++pos_;  // the block's last id is >= d: stays in range
    return;
  }
  skip_to_cross_block(d);
}

void TermCursor::skip_to_cross_block(uint32_t d, bool lazy_ok) {
  const auto& bl = blocks_;
  const size_t from = block_;
  const bool was_lazy = lazy_offset_ != kNotLazy;
  size_t b = block_;
  while (b < bl.size() && bl[b].last_doc < d) ++b;
  block_ = b;
  probe_ = std::max(probe_, block_);
  if (b >= bl.size() || resident_) {
    block_ = bl.size();
    lazy_offset_ = kNotLazy;
    return;
  }
  if (lazy_ok && try_lazy_skip(d, from, was_lazy)) return;
  full_skip(d);
}

void TermCursor::full_skip(uint32_t d) {
  // A skip often only passes through: frequencies are decoded when first read.
  if (!decode_current_block(false)) return;
  while (docs_[pos_] < d) ++pos_;  // the block's last id is >= d
}

bool TermCursor::try_lazy_skip(uint32_t d, size_t from, bool was_lazy) {
  // Two misses switch lazy searching off for steps into the next block; the eighth such
  // step tries again with one miss in hand; a jump over a block switches it back on.
  uint32_t m = 0;
  if (block_ <= from + 1 && (block_ == from || !was_lazy)) {
    m = lazy_misses_;
    if (m >= 2 && block_ != from) {
      if (++lazy_rest_ < 8) return false;
      lazy_misses_ = 1;
      lazy_rest_ = 0;
      m = 1;
    }
  } else {
    lazy_misses_ = 0;
    lazy_rest_ = 0;
  }
  if (m > 1) return false;
  if (!is_bitset_block(block_)) return false;
  // At most two bit searches per visit of a block; the third skip decodes it.
  const uint32_t q = was_lazy && block_ == from ? lazy_probes_ + 1u : 0u;
  auto miss = [&] {
    lazy_misses_ = static_cast<uint8_t>(std::min<uint32_t>(m + 1, 255));
    return false;
  };
  if (q > 1) return miss();
  auto v = bitset_view(block_);
  if (!v) return true;  // a fault: the cursor is exhausted
  auto hit = v->next_set(d >= v->h.base ? d - v->h.base : 0);
  if (!hit) return miss();
  publish_lazy(*hit, *v);
  lazy_probes_ = static_cast<uint8_t>(q);
  return true;
}

void TermCursor::publish_lazy(const BitsetHit& hit, const BitsetView& v) {
  const uint32_t prev = block_ > 0 ? blocks_[block_ - 1].last_doc : 0;
  if (hit.index >= 128 || hit.doc > current_block().last_doc || hit.doc >= n_docs_ || (block_ > 0 && hit.doc <= prev))
    return fail(fmt::format("postings block {} has a set bit outside the block", block_));
  if (mode_ != CursorMode::DocIdsOnly) {
    auto tf = posting::bitset_tf_at(v.bytes, v.h, hit.index);
    if (!tf) return fail(fmt::format("postings block {} does not decode: {}", block_, tf.error()));
    tfs_[0] = *tf;
  }
  docs_[0] = hit.doc;
  buffered_ = 1;
  pos_ = 0;
  docs_valid_ = false;
  tfs_valid_ = true;
  lazy_offset_ = hit.doc - v.h.base;
}

void TermCursor::decode_lazy_block() {
  const uint32_t c = docs_[0];
  if (!decode_current_block(false)) return;
  while (pos_ + 1 < buffered_ && docs_[pos_] < c) ++pos_;
  if (docs_[pos_] != c) fail(fmt::format("postings block {} ids disagree with its bitset", block_));
}

uint64_t TermCursor::BitsetView::rank_of(uint32_t d, uint64_t w) const {
  return rank_bits(bytes.data() + h.header_len, w, (uint64_t{1} << ((d - h.base) % 64)) - 1);
}

std::optional<BitsetHit> TermCursor::BitsetView::next_set(uint64_t x) const {
  const uint64_t words = set_len / 8;
  const uint8_t* p = bytes.data() + h.header_len;
  uint64_t before = 0;  // set bits of the words passed
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t word;
    std::memcpy(&word, p + 8 * w, 8);
    uint64_t from = word;
    if (w < x / 64) {
      before += static_cast<uint64_t>(std::popcount(word));
      continue;
    }
    if (w == x / 64) from &= ~uint64_t{0} << (x % 64);
    if (from == 0) {
      before += static_cast<uint64_t>(std::popcount(word));
      continue;
    }
    const unsigned bit = static_cast<unsigned>(std::countr_zero(from));
    const uint64_t doc = uint64_t{h.base} + 64 * w + bit;
    if (doc > kNoDoc - 1) return std::nullopt;
    before += static_cast<uint64_t>(std::popcount(word & ((uint64_t{1} << bit) - 1)));
    return BitsetHit{static_cast<uint32_t>(doc), static_cast<uint32_t>(std::min<uint64_t>(before, UINT32_MAX))};
  }
  return std::nullopt;
}

float TermCursor::bm(uint32_t d) {
  const auto& bl = blocks_;
  probe_ = std::max(probe_, block_);
  while (probe_ < bl.size() && bl[probe_].last_doc < d) ++probe_;
  return probe_ < bl.size() ? bl[probe_].bound : 0.0f;
}

std::pair<float, float> TermCursor::block_max_and_density_in_range(uint32_t lo, uint32_t hi) {
  if (exhausted()) return {0.0f, 0.0f};
  const auto& bl = blocks_;
  probe_ = std::max(probe_, block_);
  while (probe_ < bl.size() && bl[probe_].last_doc < lo) ++probe_;
  if (probe_ >= bl.size()) return {0.0f, 0.0f};
  float bound = 0.0f;
  size_t j = probe_, c = 0;
  auto first_of = [&](size_t k) -> uint32_t {
    return k == 0 ? 0u : (bl[k - 1].last_doc == kNoDoc ? kNoDoc : bl[k - 1].last_doc + 1);
  };
  while (j < bl.size() && (j == 0 || first_of(j) <= hi)) {
    bound = std::max(bound, bl[j].bound);
    ++c;
    ++j;
  }
  if (c == 0) return {0.0f, 0.0f};
  const double f = first_of(probe_), l = bl[j - 1].last_doc;
  double ratio = (double(std::max(lo, hi)) - lo + 1.0) / (l - f + 1.0);
  ratio = std::clamp(ratio, 0.0, 1.0);
  return {bound, static_cast<float>(double(c) * 128.0 * ratio)};
}

std::vector<std::pair<float, uint64_t>> TermCursor::coarse_group_bounds(uint64_t lo, uint64_t hi) const {
  if (resident_ || blocks_.empty()) return {};
  auto meta = TermMeta::parse(body_.span(), 0, positions_);
  if (!meta) return {};
  return meta->coarse_group_bounds(body_.span(), lo, hi, bound_scale_);
}

bool TermCursor::is_bitset_dense() const {
  if (resident_ || blocks_.empty()) return false;
  const BlockRef& r = blocks_[0];
  if (r.end - r.start < 4) return false;
  return ((utils::le::u32_at(body_.span(), r.start) >> 24) & 3u) == posting::kBitset;
}

}  // namespace korvel::superfile::fts::reader
