#include "superfile/fts/reader/term_parts.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <queue>
#include <vector>

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/kernel_support.h"
#include "superfile/fts/reader/norms.h"
#include "superfile/fts/short.h"

namespace korvel::superfile::fts::reader {

Result<void, FtsError> single_term_part(const FtsReader& reader, const std::string& column,
                                        const std::vector<std::string>& term, const GlobalIdf* global_idf,
                                        const FetchedTermMemo* memo, TermPart& part) {
  KORVEL_TRY_ASSIGN(uint32_t column_id, reader.resolve_column_id(column));
  CursorBuildInputs in;
  in.global_idf = global_idf;
  in.memo = memo;
  in.short_bounds = false;  // a short list is scored whole: its bound is never read
  in.blocks_by_caller = true;  // the walk decodes the blocks it scores into its own buffers
  KORVEL_TRY(append_term_cursors(reader, column_id, term, in, part.cursor, 0));
  if (part.cursor.empty()) return {};
  KORVEL_TRY_ASSIGN(part.norms, reader.columns[column_id].norms());
  return {};
}

Result<void, FtsError> located_term_part(const FtsReader& reader, uint32_t column_id, std::optional<float> global_idf,
                                         LocatedBody at, TermPart& part) {
  const ColumnMeta& column = reader.columns[column_id];
  KORVEL_TRY_ASSIGN(part.norms, column.norms());
  using Form = LocatedBody::Form;
  if (at.form == Form::Blocks) {
    KORVEL_TRY_ASSIGN(TermCursor c, TermCursor::new_block(std::move(at.body), column, global_idf, 1,
                                                          CursorMode::Scored, nullptr, true));
    part.cursor.push_back(std::move(c));
    return {};
  }
  TermPart::Whole w;
  w.global_idf = global_idf;
  w.region_docs = column.n_docs;
  w.positions = column.positions;
  if (at.form == Form::Short) {
    if (at.body.empty()) return unexpected(FtsError::malformed("short-form term body does not decode"));
    w.body = std::move(at.body);
  } else {
    if (at.doc >= column.n_docs) return unexpected(FtsError::malformed("inline posting names a document past the region"));
    w.doc = at.doc;
    w.tf = column.positions ? 1 : at.payload;
  }
  part.whole = std::move(w);
  return {};
}

namespace {

using kernel::kGroup;
using kernel::kSortAllBlocks;
constexpr float kInf = std::numeric_limits<float>::infinity();
// The heap's room made up front: a k far beyond the matches (a caller asking for every
// row) must not allocate for k; the heap grows as hits come.
constexpr uint64_t kReserve = 4096;

// A bound widened as the kernels prune by it; NaN never prunes.
float key_of_bound(float bound) { return std::isnan(bound) ? kInf : safe_bound(bound); }

// What the walk does next: open a part, sort one 32-block group of a long list into a
// run, or score a run's next block.
struct Step {
  enum class Kind : uint8_t { Open, Group, Run };
  float key;  // no score under it remains in this step's blocks
  Kind kind;
  uint32_t part;
  uint32_t index;  // the group, or the run
  bool operator<(const Step& o) const { return key < o.key; }
};

// A part's blocks in descending bound order, scored one by one: the walk's blocks at
// [next, end) (every run's blocks sit in one list of the walk).
struct Run {
  uint32_t part;
  size_t next;
  size_t end;
};

class Walk {
 public:
  Walk(std::span<const float> ceilings, const OpenTermPart& open, uint64_t k)
      : open_(open), heap_(k, HeapHint(std::min<uint64_t>(k, kReserve))), steps_(std::less<Step>(), reserved(ceilings.size())) {
    parts_.resize(ceilings.size());
    for (size_t i = 0; i < ceilings.size(); ++i)
      steps_.push(Step{std::isnan(ceilings[i]) ? kInf : ceilings[i], Step::Kind::Open, static_cast<uint32_t>(i), 0});
  }

  Result<std::optional<Hits>, FtsError> run() {
    // Strictly above: a later block may hold the lower place of a tie at the k-th score.
    while (!steps_.empty() && !(bar() > steps_.top().key)) {
      const Step s = steps_.top();
      steps_.pop();
      switch (s.kind) {
        case Step::Kind::Open:
          if (!open_(s.part, parts_[s.part])) return std::optional<Hits>{};
          KORVEL_TRY(start(s.part));
          break;
        case Step::Kind::Group: {
          const size_t lo = size_t{s.index} * kGroup;
          push_run(s.part, lo, std::min(cursor(s.part).n_blocks(), lo + kGroup));
          break;
        }
        case Step::Kind::Run:
          KORVEL_TRY(score_next(s.index));
          break;
      }
    }
    if (outside_) return std::optional<Hits>{};
    return std::optional<Hits>(std::move(heap_).drain());
  }

 private:
  float bar() const { return kernel::bar(heap_, kernel::kNegInf); }
  // Room for every part's opening step and as many runs: grown step by step it reallocated
  // several times per query.
  static std::vector<Step> reserved(size_t parts) {
    std::vector<Step> v;
    v.reserve(2 * parts);
    return v;
  }
  TermCursor& cursor(uint32_t p) { return parts_[p].cursor.front(); }

  void offer(const TermPart& part, uint32_t d, float s) {
    if (d >= part.docs) {
      outside_ = true;
      return;
    }
    const uint32_t place = static_cast<uint32_t>(part.offset + d);
    if (!(s > kernel::kNegInf) || !heap_.would_enter(s, place)) return;
    if (part.deny && part.deny->contains(d)) return;
    heap_.offer(s, place);
  }

  // An opened part: a short list is scored whole now; a block list's blocks (or, for a
  // long one, its 32-block groups) that the bar does not rule out join the walk.
  Result<void, FtsError> start(uint32_t p) {
    TermPart& part = parts_[p];
    if (part.whole) return score_whole(part);
    if (part.cursor.empty()) return {};
    TermCursor& c = part.cursor.front();
    if (c.resident()) {
      const auto docs = c.resident_docs();
      const auto tfs = c.resident_tfs();
      // Scored together, as a decoded block is; fresh from its build, the cursor stands
      // at its first posting.
      if (!c.exhausted() && c.pos() == 0 && tfs.size() == docs.size() && docs.size() <= 128) {
        score_postings(c.weight(), docs.data(), tfs.data(), docs.size(), *part.norms, scores_);
        offer_scored_docs(part, docs, scores_);
        return {};
      }
      const float w = c.weight();
      for (; !c.exhausted(); c.next()) offer(part, c.doc(), posting_score(w, c.tf(), part.norms->norm(c.doc())));
      return {};
    }
    const size_t n = c.n_blocks();
    if (n < kSortAllBlocks) {
      push_run(p, 0, n);
      return {};
    }
    for (size_t lo = 0; lo < n; lo += kGroup) {
      float gb = 0.0f;
      for (size_t b = lo; b < std::min(n, lo + kGroup); ++b) {
        const float bound = c.block_ref(b).bound;
        gb = std::isnan(gb) || std::isnan(bound) ? std::numeric_limits<float>::quiet_NaN() : std::max(gb, bound);
      }
      const float key = key_of_bound(gb);
      if (!(bar() > key)) steps_.push(Step{key, Step::Kind::Group, p, static_cast<uint32_t>(lo / kGroup)});
    }
    return {};
  }

  // A part left whole: its postings scored as a short cursor's are, with the weight its
  // build would give (the local idf over the list's length unless a global one is given).
  Result<void, FtsError> score_whole(const TermPart& part) {
    const TermPart::Whole& w = *part.whole;
    const uint32_t* docs = &w.doc;
    const uint32_t* tfs = &w.tf;
    uint32_t n = 1;
    if (!w.body.empty()) {
      auto dec = short_form::decode_short(w.body.span(), w.positions, docs_, tfs_);
      if (!dec || dec->count == 0 || dec->count > 128)
        return unexpected(FtsError::malformed("short-form term body does not decode"));
      n = dec->count;
      for (uint32_t i = 0; i < n; ++i)
        if ((i > 0 && docs_[i] <= docs_[i - 1]) || docs_[i] >= w.region_docs)
          return unexpected(FtsError::malformed("short-form term body does not decode"));
      docs = docs_;
      tfs = tfs_;
    }
    const float idf = w.global_idf.value_or(local_idf(part.norms->docs_with_tokens, n));
    score_postings(idf * 1.0f, docs, tfs, n, *part.norms, scores_);
    offer_scored_docs(part, std::span<const uint32_t>(docs, n), scores_);
    return {};
  }

  // Blocks [lo, hi) of part p that the bar does not rule out, highest bound first.
  void push_run(uint32_t p, size_t lo, size_t hi) {
    const TermCursor& c = cursor(p);
    const float now = bar();
    std::vector<uint64_t>& keys = keys_;
    keys.clear();
    keys.reserve(hi - lo);
    for (size_t b = lo; b < hi; ++b) {
      const float key = key_of_bound(c.block_ref(b).bound);
      if (now > key) continue;
      const uint32_t u = std::bit_cast<uint32_t>(key);
      const uint32_t o = (u & 0x80000000u) ? ~u : (u | 0x80000000u);  // float order as unsigned
      keys.push_back((uint64_t{~o} << 32) | b);
    }
    if (keys.empty()) return;
    std::sort(keys.begin(), keys.end());
    const size_t begin = run_blocks_.size();
    // Room for the whole run at once, and doubled as runs come: a run's blocks pushed one
    // by one would grow the list several times over.
    if (const size_t need = begin + keys.size(); need > run_blocks_.capacity())
      run_blocks_.reserve(std::max(need, 2 * run_blocks_.capacity()));
    for (const uint64_t key : keys) run_blocks_.push_back(static_cast<uint32_t>(key));
    runs_.push_back(Run{p, begin, run_blocks_.size()});
    push_next(static_cast<uint32_t>(runs_.size() - 1));
  }

  void push_next(uint32_t r) {
    const Run& run = runs_[r];
    if (run.next == run.end) return;
    const float key = key_of_bound(cursor(run.part).block_ref(run_blocks_[run.next]).bound);
    steps_.push(Step{key, Step::Kind::Run, run.part, r});
  }

  Result<void, FtsError> score_next(uint32_t r) {
    Run& run = runs_[r];
    const uint32_t b = run_blocks_[run.next++];
    TermPart& part = parts_[run.part];
    TermCursor& c = part.cursor.front();
    const uint32_t cnt = c.decode_block_into(b, false, docs_, tfs_);
    if (cnt == 0) {
      if (auto f = c.fault_error()) return unexpected(std::move(*f));
    } else {
      score_postings(c.weight(), docs_, tfs_, cnt, *part.norms, scores_);
      offer_scored_docs(part, std::span<const uint32_t>(docs_, cnt), scores_);
    }
    push_next(r);
    return {};
  }

  // Offers a part's scored documents (ascending, at most 128), as `offer` does each.
  void offer_scored_docs(const TermPart& part, std::span<const uint32_t> docs, const float* scores) {
    const size_t cnt = docs.size();
    if (cnt == 0) return;
    if (part.deny || docs[cnt - 1] >= part.docs) {
      for (size_t i = 0; i < cnt; ++i) offer(part, docs[i], scores[i]);
      return;
    }
    // The documents ascend: the last one in range puts them all in range.
    for (size_t i = 0; i < cnt; ++i) places_[i] = docs[i] + static_cast<uint32_t>(part.offset);
    kernel::offer_scored(heap_, nullptr, kernel::kNegInf, places_, scores, cnt);
  }

  const OpenTermPart& open_;
  TopK heap_;
  std::vector<TermPart> parts_;
  std::vector<Run> runs_;
  std::vector<uint32_t> run_blocks_;
  std::vector<uint64_t> keys_;  // push_run's sort keys, reused run after run
  std::priority_queue<Step> steps_;
  bool outside_ = false;
  alignas(64) uint32_t docs_[128];
  alignas(64) uint32_t tfs_[128];
  alignas(64) float scores_[128];
  alignas(64) uint32_t places_[128];
};

}  // namespace

Result<std::optional<Hits>, FtsError> top_k_over_parts(std::span<const float> ceilings, const OpenTermPart& open,
                                                       uint64_t k) {
  if (k == 0 || ceilings.empty()) return std::optional<Hits>(Hits{});
  Walk walk(ceilings, open, k);
  return walk.run();
}

}  // namespace korvel::superfile::fts::reader
