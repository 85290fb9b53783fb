// The shape of a table-level BM25 search around its per-unit kernels:
// - build_work_units cuts the selected superfiles into units; a large superfile of a
//   disjunction, a phrase or a conjunction may be cut into document ranges of like
//   counts so several threads share it;
// - SharedTopK is the one k-best score set every unit merges into; it publishes the
//   k-th best score (only ever upwards) so later units and the ordered fan-out prune;
// - select_top_k_stable turns the hits of all units into the result: the best k by
//   score, ties by stable id, independent of the order in which units finished.
//
// SharedTopK is shared by reference count between the driver and every unit task and
// may be merged into from any thread.
#pragma once
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/query/superfile_hit.h"
#include "supertable/table_error.h"

class Roaring;

namespace korvel::supertable::query::fts {

using error::QueryError;
using manifest::EntryList;
using manifest::EntryPtr;

// One unit of scoring work: a whole superfile, or the half-open range [first, second)
// of its local document numbers.
struct WorkUnit {
  EntryPtr entry;
  std::optional<std::pair<uint32_t, uint32_t>> range;
  size_t index = 0;  // the superfile's place among the selected superfiles
};

// Superfiles below this many documents per range are never cut further.
inline constexpr uint32_t kDocsPerRange = 50000;

// Units in superfile order. Without `split` (or with one thread, or no documents) one
// whole unit per superfile, empty ones included. With it, a superfile is cut into
// ceil(n / chunk) contiguous ranges, where parts = round(n * threads / total) capped at
// max(1, n / 50000); a superfile whose count is 0 (or whose low 32 bits are) gets one
// whole unit, since the count may be missing rather than true.
std::vector<WorkUnit> build_work_units(const EntryList& superfiles, bool split, size_t threads);

// Total order of f32 scores as signed integers: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline int32_t score_order_key(float s) {
  const int32_t x = std::bit_cast<int32_t>(s);
  return x >= 0 ? x : (x ^ 0x7fffffff);
}

// The query-wide k best scores (scores only: it exists to publish the k-th).
class SharedTopK {
 public:
  // Room for a unit's batch up front: a query of one superfile merges just one.
  explicit SharedTopK(size_t k) : k_(k) {
    top_.reserve(std::min<size_t>(k, kReserved));
    incoming_.reserve(std::min<size_t>(k, kReserved));
  }
  SharedTopK(const SharedTopK&) = delete;
  SharedTopK& operator=(const SharedTopK&) = delete;

  size_t k() const { return k_; }
  // Merges one superfile's candidates (local row, score); rows in `deny` (the
  // superfile's deleted rows, may be null) are refused, so deleted rows never raise the
  // threshold, and NaN scores never enter. Once k scores are held the lowest is
  // published.
  void merge(std::span<const std::pair<uint32_t, float>> candidates, const ::Roaring* deny);
  // The published k-th best score; -inf until k scores were merged.
  float threshold() const { return std::bit_cast<float>(threshold_.load(std::memory_order_acquire)); }
  // The raw threshold bits, for kernels that re-read it while they run.
  std::atomic<uint32_t>& threshold_bits() { return threshold_; }

 private:
  static constexpr size_t kReserved = 1024;
  // Merges the sorted incoming_ into top_ from the low end, keeping the best k.
  void merge_incoming();

  std::mutex mu_;
  // Guarded by mu_: the best scores so far, at most k, best first; and a batch's scores
  // that can enter, best first. A unit hands over up to k hits already in order, most of
  // which enter: merging them as one sorted run from the low end moves only the scores
  // below the batch's best, where a heap paid two sifts per hit.
  std::vector<float> top_;
  std::vector<float> incoming_;
  size_t k_;
  std::atomic<uint32_t> threshold_{0xff800000u};  // bits of -inf
};

// Keeps, in their order, every hit scoring at least the k-th best score (all ties with
// it survive, NaN scores drop out); fewer than k+1 hits are kept whole.
std::vector<SuperfileHit> cut_to_kth(std::vector<SuperfileHit> hits, size_t k);
// Score descending, then stable id ascending (a hit without one first); then the first k.
void order_and_truncate(std::vector<SuperfileHit>& hits, size_t k);

// Fills in the stable id of every hit that lacks one, or fails.
using AttachIds = std::function<Result<void, QueryError>(std::vector<SuperfileHit>&)>;

// The final ordered top k of the per-unit hit lists: cut at the k-th score, stable ids
// attached to the survivors, ordered, truncated.
Result<std::vector<SuperfileHit>, QueryError> select_top_k_stable(std::vector<std::vector<SuperfileHit>> lists,
                                                                  size_t k, const AttachIds& attach);

}  // namespace korvel::supertable::query::fts
