#include "superfile/fts/sorted_merge.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <utility>

#include "runtime_bridge.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/postings_walk.h"
#include "utils/utf8.h"

namespace korvel::superfile::fts::builder {

using term_body::Posting;
using utils::IoError;
using utils::terms::DictEntry;

namespace {

BuildError read_error(const reader::FtsError& e) {
  return BuildError::io_other(fmt::format("fts sorted merge: {}", e.to_string()));
}

// One input's dictionary entries of the column, in key order, a chunk at a time.
class TermChunks {
 public:
  TermChunks(utils::Bytes dict_bytes, utils::terms::TermBlocks dict, std::string column, size_t chunk)
      : bytes_(std::move(dict_bytes)), dict_(std::move(dict)), column_(std::move(column)), chunk_size_(chunk) {}

  // Moves to the next entry; false at the end.
  Result<bool, reader::FtsError> advance() {
    if (++at_ < chunk_.size()) return true;
    if (exhausted_) return false;
    // From the second chunk on, the inclusive start repeats the previous chunk's last
    // term: one more entry is asked for, and the repeat is stepped over.
    const size_t want = chunk_size_ + (fetched_ ? 1 : 0);
    KORVEL_TRY_ASSIGN(chunk_, reader::column_terms_from(dict_, column_, last_, want));
    exhausted_ = chunk_.size() < want;
    at_ = fetched_ && !chunk_.empty() && chunk_.front().first == last_ ? 1 : 0;
    fetched_ = true;
    if (!chunk_.empty()) last_ = chunk_.back().first;
    return at_ < chunk_.size();
  }
  const std::string& term() const { return chunk_[at_].first; }
  const DictEntry& entry() const { return chunk_[at_].second; }

 private:
  utils::Bytes bytes_;  // keeps the dictionary view valid
  utils::terms::TermBlocks dict_;
  std::string column_;
  size_t chunk_size_;
  std::vector<std::pair<std::string, DictEntry>> chunk_;
  size_t at_ = 0;
  std::string last_;
  bool fetched_ = false;
  bool exhausted_ = false;
};

// The terms collected for the next parallel run.
struct Batch {
  struct Pending {
    size_t term_begin, term_end;    // bytes in `arena`
    size_t pairs_begin, pairs_end;  // entries in `pairs`, ascending input index
    uint64_t bound = 0;             // the term's postings at most
  };
  std::string arena;
  std::vector<std::pair<uint32_t, DictEntry>> pairs;
  std::vector<Pending> terms;
  uint64_t total = 0;  // sum of the terms' postings bounds

  std::string_view term(const Pending& p) const { return std::string_view(arena).substr(p.term_begin, p.term_end - p.term_begin); }
  void clear() {
    arena.clear();
    pairs.clear();
    terms.clear();
    total = 0;
  }
};

// One worker's buffers: the term being merged and the encoder's scratch.
struct WorkerState {
  std::vector<Posting> postings;
  std::vector<uint32_t> positions;  // run form, all postings back to back
  std::vector<uint64_t> starts;     // per posting: its first value in `positions`
  std::vector<size_t> order;
  std::vector<size_t> runs;                         // per input of the term: its first posting
  std::vector<size_t> run_ends;
  std::vector<std::pair<uint32_t, size_t>> heads;  // run merge: (next new id, run)
  std::vector<Posting> sorted_postings;
  std::vector<uint64_t> sorted_starts;
  std::vector<uint64_t> keys, spare_keys;  // (new id, posting index) for the reorder
  std::vector<uint32_t> buckets;
  term_body::TermScratch scratch;
  term_body::FinishProfile profile;

  size_t held_bytes() const {
    return (postings.capacity() + sorted_postings.capacity()) * sizeof(Posting) + positions.capacity() * 4 +
           (starts.capacity() + sorted_starts.capacity() + keys.capacity() + spare_keys.capacity()) * 8 +
           order.capacity() * sizeof(size_t);
  }
  void release() {
    postings = {};
    positions = {};
    starts = {};
    order = {};
    sorted_postings = {};
    sorted_starts = {};
    keys = {};
    spare_keys = {};
  }
};

// Worker states shared by the workers of one column; taken and returned under the lock.
class StatePool {
 public:
  explicit StatePool(bool profiled) : profiled_(profiled) {}
  std::unique_ptr<WorkerState> take() {
    std::lock_guard l(mu_);
    if (free_.empty()) {
      auto s = std::make_unique<WorkerState>();
      s->profile.enabled = profiled_;
      return s;
    }
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void put(std::unique_ptr<WorkerState> s) {
    std::lock_guard l(mu_);
    free_.push_back(std::move(s));
  }
  void absorb_into(term_body::FinishProfile& p) {
    std::lock_guard l(mu_);
    for (const auto& s : free_) p.absorb(s->profile);
  }

 private:
  bool profiled_;
  std::mutex mu_;
  std::vector<std::unique_ptr<WorkerState>> free_;
};

using TermResult = Result<std::optional<MergedTerm>, BuildError>;

// Read-only context of one column's batches.
struct ColumnMerge {
  const std::vector<SortedInput>& inputs;
  uint32_t column;
  const term_body::ColumnStats& stats;
  bool positional;
  const MergeLimits& limits;

  TermResult merge_term(const Batch& b, const Batch::Pending& p, WorkerState& w) const;
  Result<void, BuildError> run(const Batch& b, StatePool& states, const MergedTermWriter& write) const;
};

// The postings' order by new id when each input's run is already ascending (the usual
// case: renumbering keeps an input's order): a k-way merge of the runs.
void order_by_merging_runs(WorkerState& w) {
  const size_t n = w.postings.size();
  w.order.clear();
  w.heads.clear();
  w.run_ends.resize(w.runs.size());
  for (size_t r = 0; r < w.runs.size(); ++r) w.run_ends[r] = r + 1 < w.runs.size() ? w.runs[r + 1] : n;
  std::vector<size_t>& next = w.runs;  // each run's start advances as it is consumed
  const auto later = [](const auto& x, const auto& y) { return x.first > y.first; };
  for (size_t r = 0; r < next.size(); ++r)
    if (next[r] < w.run_ends[r]) w.heads.emplace_back(w.postings[next[r]].first, r);
  std::make_heap(w.heads.begin(), w.heads.end(), later);
  while (!w.heads.empty()) {
    std::pop_heap(w.heads.begin(), w.heads.end(), later);
    const size_t r = w.heads.back().second;
    w.order.push_back(next[r]++);
    if (next[r] == w.run_ends[r]) {
      w.heads.pop_back();
      continue;
    }
    w.heads.back().first = w.postings[next[r]].first;
    std::push_heap(w.heads.begin(), w.heads.end(), later);
  }
}

// The postings' order by new id when the runs interleave (inputs laid out in another
// order than the output): each posting's new id and index packed into one key, so the
// sort moves plain integers instead of comparing through the postings; long terms take
// a radix sort of the id bits in use (ids are distinct, so any stable order is the order).
void order_by_new_id(WorkerState& w) {
  const size_t n = w.postings.size();
  auto& keys = w.keys;
  keys.resize(n);
  uint32_t top = 0;
  for (size_t k = 0; k < n; ++k) {
    keys[k] = (uint64_t{w.postings[k].first} << 32) | k;
    top = std::max(top, w.postings[k].first);
  }
  constexpr size_t kRadixFrom = 1024;
  if (n < kRadixFrom) {
    std::sort(keys.begin(), keys.end());
  } else {
    constexpr unsigned kDigit = 11;
    constexpr size_t kBuckets = size_t{1} << kDigit;
    const unsigned bits = top ? 32 - static_cast<unsigned>(std::countl_zero(top)) : 1;
    auto& spare = w.spare_keys;
    spare.resize(n);
    std::vector<uint32_t>& count = w.buckets;
    for (unsigned shift = 32; shift < 32 + bits; shift += kDigit) {
      count.assign(kBuckets, 0);
      for (uint64_t key : keys) ++count[(key >> shift) & (kBuckets - 1)];
      uint32_t sum = 0;
      for (auto& c : count) sum += std::exchange(c, sum);
      for (uint64_t key : keys) spare[count[(key >> shift) & (kBuckets - 1)]++] = key;
      keys.swap(spare);
    }
  }
  w.order.resize(n);
  for (size_t k = 0; k < n; ++k) w.order[k] = static_cast<uint32_t>(keys[k]);
}

// Puts the postings, with their position starts, in ascending new id; the positions
// themselves stay where they are.
Result<void, BuildError> reorder_postings(WorkerState& w, bool runs_sorted) {
  if (runs_sorted) {
    order_by_merging_runs(w);
  } else {
    order_by_new_id(w);
  }
  w.sorted_postings.resize(w.postings.size());
  w.sorted_starts.resize(w.starts.size());
  for (size_t k = 0; k < w.order.size(); ++k) {
    w.sorted_postings[k] = w.postings[w.order[k]];
    w.sorted_starts[k] = w.starts[w.order[k]];
    if (k && w.sorted_postings[k].first == w.sorted_postings[k - 1].first)
      return unexpected(BuildError::invariant("merged documents have distinct new ids"));
  }
  w.postings.swap(w.sorted_postings);
  w.starts.swap(w.sorted_starts);
  return {};
}

TermResult ColumnMerge::merge_term(const Batch& b, const Batch::Pending& p, WorkerState& w) const {
  w.postings.clear();
  w.positions.clear();
  w.starts.clear();
  w.runs.clear();
  w.postings.reserve(p.bound);
  w.starts.reserve(p.bound);
  bool sorted = true, runs_sorted = true;
  for (size_t k = p.pairs_begin; k < p.pairs_end; ++k) {
    const auto& [i, entry] = b.pairs[k];
    const auto& map = inputs[i].doc_map;
    const size_t run_start = w.postings.size();
    w.runs.push_back(run_start);
    bool outside = false;
    // A block at a time, renumbered in a plain loop.
    auto r = reader::for_each_posting_block_in(
        *inputs[i].reader, column, entry,
        [&](std::span<const uint32_t> docs, std::span<const uint32_t> tfs, std::span<const uint32_t> ps) {
          size_t at = 0;
          for (size_t j = 0; j < docs.size(); ++j) {
            const uint32_t d = docs[j], tf = tfs[j];
            const size_t take = ps.empty() ? 0 : tf;
            const uint32_t* run = ps.data() + at;
            at += take;
            if (d >= map.size()) {
              outside = true;
              continue;
            }
            const auto& to = map[d];
            if (!to) continue;
            const uint32_t n = *to;
            if (!w.postings.empty() && w.postings.back().first >= n) {
              sorted = false;
              if (w.postings.size() > run_start) runs_sorted = false;
            }
            w.postings.emplace_back(n, tf);
            w.starts.push_back(w.positions.size());
            if (take == 0) continue;
            // Stored as gaps: the first position, then each one's distance from the last.
            const size_t out_at = w.positions.size();
            w.positions.resize(out_at + take);
            uint32_t* gaps = w.positions.data() + out_at;
            gaps[0] = run[0];
            for (size_t k = 1; k < take; ++k) gaps[k] = run[k] - run[k - 1];
          }
        });
    if (!r) return unexpected(read_error(r.error()));
    if (outside) return unexpected(BuildError::invariant("a merge input's document map covers its documents"));
  }
  if (w.postings.empty()) return std::optional<MergedTerm>{};
  if (!sorted) KORVEL_TRY(reorder_postings(w, runs_sorted));
  term_body::TermPositions tp;
  if (positional) {
    tp.kind = term_body::TermPositions::Kind::Decoded;
    tp.decoded = w.positions;
    tp.starts = w.starts;
  }
  auto enc = term_body::encode_term_timed(w.postings, tp, stats, positional, w.profile, w.scratch);
  if (!enc) return unexpected(BuildError::from_io(std::move(enc).error()));
  MergedTerm m{*enc, {}, {}};
  if (enc->kind == term_body::EncodedTerm::Kind::Short) {
    m.term_bytes = w.scratch.term_bytes;
  } else if (enc->kind == term_body::EncodedTerm::Kind::Blocks) {
    m.term_bytes = std::move(w.scratch.term_bytes);
    if (positional) m.positions_bytes = std::move(w.scratch.positions_bytes);
  }
  return std::optional<MergedTerm>(std::move(m));
}

Result<void, BuildError> ColumnMerge::run(const Batch& b, StatePool& states, const MergedTermWriter& write) const {
  const size_t n = b.terms.size();
  if (n == 0) return {};
  runtime_bridge::CpuPool* current = runtime_bridge::current_pool();
  runtime_bridge::CpuPool& pool = current ? *current : runtime_bridge::default_pool();
  const size_t spread = 4 * std::max<size_t>(1, pool.threads());
  const size_t per_chunk = n < spread ? 1 : std::min<size_t>(256, n / spread);
  const size_t n_chunks = (n + per_chunk - 1) / per_chunk;
  std::vector<TermResult> results(n);
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n_chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t c = r.begin(); c < r.end(); ++c) {
        auto state = states.take();
        for (size_t k = c * per_chunk; k < std::min(n, (c + 1) * per_chunk); ++k) {
          results[k] = merge_term(b, b.terms[k], *state);
          if (state->held_bytes() > limits.release_work_bytes) state->release();
        }
        states.put(std::move(state));
      }
    });
  };
  if (pool.on_pool()) body();
  else pool.execute(body);

  for (auto& r : results)
    if (!r) return unexpected(std::move(r).error());
  for (size_t k = 0; k < n; ++k) {
    const std::string_view term = b.term(b.terms[k]);
    if (!utils::valid_utf8(std::string_view(term)))
      return unexpected(BuildError::io_other("fts sorted merge: non-utf8 term"));
    if (!*results[k]) continue;
    KORVEL_TRY(write(term, **results[k]));
  }
  return {};
}

struct HeapItem {
  std::string term;
  uint32_t input;
  bool operator>(const HeapItem& o) const { return term != o.term ? term > o.term : input > o.input; }
};

}  // namespace

bool batch_full_before(const MergeLimits& l, size_t terms, uint64_t total, uint64_t bound) {
  return terms > 0 && total + bound > l.batch_postings;
}

bool batch_full_after(const MergeLimits& l, size_t terms, uint64_t total) {
  return terms >= l.batch_terms || total >= l.batch_postings;
}

Result<void, BuildError> merge_column(const std::vector<SortedInput>& inputs, uint32_t column,
                                      std::string_view column_name, const term_body::ColumnStats& stats,
                                      bool positional, term_body::FinishProfile& profile,
                                      const MergedTermWriter& write, const MergeLimits& limits) {
  std::vector<TermChunks> chunks;
  chunks.reserve(inputs.size());
  for (const auto& in : inputs) {
    if (!in.reader) return unexpected(BuildError::batch_read_error());
    const reader::FtsReader& r = *in.reader;
    if (column >= r.columns.size())
      return unexpected(read_error(reader::FtsError::unknown_column(std::string(column_name))));
    auto bytes = r.dict_bytes();
    if (!bytes) return unexpected(read_error(bytes.error()));
    auto dict = reader::FtsReader::open_dict(*bytes);
    if (!dict) return unexpected(read_error(dict.error()));
    chunks.emplace_back(std::move(*bytes), std::move(*dict), r.columns[column].name, std::max<size_t>(1, limits.chunk_terms));
  }
  std::priority_queue<HeapItem, std::vector<HeapItem>, std::greater<>> heap;
  auto step = [&](uint32_t i) -> Result<void, BuildError> {
    auto more = chunks[i].advance();
    if (!more) return unexpected(read_error(more.error()));
    if (*more) heap.push(HeapItem{chunks[i].term(), i});
    return {};
  };
  for (uint32_t i = 0; i < chunks.size(); ++i) KORVEL_TRY(step(i));

  const ColumnMerge merge{inputs, column, stats, positional, limits};
  StatePool states(profile.enabled);
  Batch batch;
  std::vector<std::pair<uint32_t, DictEntry>> pairs;
  while (!heap.empty()) {
    const std::string term = heap.top().term;
    pairs.clear();
    uint64_t bound = 0;
    // Equal terms leave the heap in ascending input order.
    while (!heap.empty() && heap.top().term == term) {
      const uint32_t i = heap.top().input;
      heap.pop();
      auto at_most = reader::term_postings_at_most(*inputs[i].reader, chunks[i].entry());
      if (!at_most) return unexpected(read_error(at_most.error()));
      bound += *at_most;
      pairs.emplace_back(i, chunks[i].entry());
      KORVEL_TRY(step(i));
    }
    if (batch_full_before(limits, batch.terms.size(), batch.total, bound)) {
      KORVEL_TRY(merge.run(batch, states, write));
      batch.clear();
    }
    const size_t tb = batch.arena.size(), pb = batch.pairs.size();
    batch.arena.append(term);
    batch.pairs.insert(batch.pairs.end(), pairs.begin(), pairs.end());
    batch.terms.push_back({tb, batch.arena.size(), pb, batch.pairs.size(), bound});
    batch.total += bound;
    if (batch_full_after(limits, batch.terms.size(), batch.total)) {
      KORVEL_TRY(merge.run(batch, states, write));
      batch.clear();
    }
  }
  KORVEL_TRY(merge.run(batch, states, write));
  states.absorb_into(profile);
  return {};
}

}  // namespace korvel::superfile::fts::builder
