// ClusterCentroids: the centroid set of one vector column's cells (IVF clusters): per
// cell its full-precision centroid and row count. It ranks cells for a query exactly,
// and admits cells from 1-bit codes of the centroids (the query and each centroid
// rotated with the column's seeded rotation and reduced to sign bits; the angle is
// estimated from their Hamming distance). Manifests keep sets "stripped" (counts and
// admission codes, no centroids): such a set admits but cannot rank exactly.
//
// Shared read-only between threads; the transposed table and the admission codes are
// built once, on first use, and copied with the set.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "superfile/vector/bit_codes.h"
#include "superfile/vector/distance.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/vector_error.h"

namespace korvel::superfile::vector {

// 1-bit codes of the centroids, as u64 words, with each centroid's norm.
struct RabitqAdmitCodes {
  uint64_t rot_seed = 0;
  uint64_t words_per_code = 0;  // ceil(dim / 64)
  std::vector<uint64_t> codes;  // n_cent × words_per_code
  std::vector<float> norms;     // |centroid| per cell
  bool operator==(const RabitqAdmitCodes&) const = default;
};
using AdmitCodes = RabitqAdmitCodes;

struct RabitqAdmitQuery;

// The admission encoder of one (dim, seed).
struct RabitqAdmitContext {
  std::shared_ptr<const RandomRotation> rotation;
  BitQuantizer quantizer;
  std::shared_ptr<const std::vector<float>> cos_table;  // dim + 1 entries: cos(h·π/dim)
  uint64_t rot_seed;
  uint64_t dim;

  RabitqAdmitContext(uint64_t dim, uint64_t rot_seed);
  // Encodes a query of dim values.
  VResult<RabitqAdmitQuery> encode(std::span<const float> query) const;
};

struct RabitqAdmitQuery {
  std::vector<uint64_t> code;
  std::shared_ptr<const RandomRotation> rotation;
  BitQuantizer quantizer{0};
  std::shared_ptr<const std::vector<float>> cos_table;
  uint64_t rot_seed = 0;
  float norm = 0;
  float norm_sq = 0;

  // A one-off context for one query.
  static VResult<RabitqAdmitQuery> make(uint64_t dim, uint64_t rot_seed, std::span<const float> query);
};

// One exact cell score appended for a caller's candidate list.
struct CellCandidate {
  uint64_t source = 0;   // the caller's source identifier
  uint64_t ordinal = 0;  // the caller's ordinal
  uint32_t cell = 0;     // base cell + local cell
  float score = 0;
  uint32_t rows = 0;
};

class ClusterCentroids {
 public:
  // The empty set (no cells).
  ClusterCentroids() = default;
  // A resident set: n_cent·dim centroids and one count per cell.
  static VResult<ClusterCentroids> make(std::vector<float> centroids, std::vector<uint32_t> counts, uint32_t dim);
  // A stripped set from the manifest's routing form. The counts and the codes, when
  // present, must match the shape (one count, one code of ceil(dim/64) words and one
  // norm per cell), and the codes must carry the column's rotation seed when the
  // caller names it; anything else is refused here rather than at query time.
  static VResult<ClusterCentroids> from_decoded_routing(uint32_t n_cent, uint32_t dim, std::vector<uint32_t> counts,
                                                        std::optional<RabitqAdmitCodes> admit_codes,
                                                        std::optional<uint64_t> column_rot_seed = std::nullopt);

  ClusterCentroids(const ClusterCentroids& o);
  ClusterCentroids& operator=(const ClusterCentroids& o);

  uint32_t n_cent() const { return n_cent_; }
  uint32_t dim() const { return dim_; }
  const std::vector<uint32_t>& counts() const { return counts_; }
  bool stripped() const { return n_cent_ > 0 && centroids_.empty(); }
  // The centroids, n_cent·dim values (empty when stripped).
  const std::vector<float>& centroids() const { return centroids_; }
  bool has_admit_codes() const { return admit_codes_.get() != nullptr; }
  // Same cells, counts, centroids and admission codes.
  bool operator==(const ClusterCentroids& o) const;

  // The exact score of every cell, in cell order.
  VResult<std::vector<float>> cell_scores(Metric m, std::span<const float> query) const;
  // Every cell with its exact score, best first (ties and NaN by cell number).
  VResult<std::vector<std::pair<uint32_t, float>>> rank_cells(Metric m, std::span<const float> query) const;
  // Appends the exact score of every non-empty cell.
  VResult<void> score_clusters_into(Metric m, std::span<const float> query, uint64_t source, uint64_t ordinal,
                                    uint32_t base_cell, std::vector<CellCandidate>& sink) const;
  // The nearest non-empty cell (0 when none).
  VResult<uint32_t> nearest_cell(Metric m, std::span<const float> query) const;
  // The nearest non-empty cell of every row, in parallel.
  VResult<void> assign_rows(Metric m, std::span<const float> vectors, std::span<uint32_t> assignments) const;
  // One centroid (dim values).
  VResult<std::span<const float>> centroid(uint64_t cell) const;
  // A copy of the centroids (empty when stripped).
  std::vector<float> to_fp32() const { return centroids_; }
  // The admission codes of the centroids under a rotation.
  VResult<RabitqAdmitCodes> build_admit_codes(const RandomRotation& rotation, const BitQuantizer& quantizer,
                                              uint64_t rot_seed) const;
  // Installs admission codes decoded or built elsewhere; they must match the cells and
  // dimension (one code of ceil(dim/64) words and one finite norm per cell).
  VResult<void> install_admit_codes(RabitqAdmitCodes codes);
  // The admission codes if built (or installed).
  std::shared_ptr<const RabitqAdmitCodes> admit_codes() const;
  // Builds the admission codes under `ctx` through the same build-once slot a query
  // uses; nothing to do when they are built already or the set is stripped.
  VResult<void> ensure_admit_codes(const RabitqAdmitContext& ctx) const;
  // Builds the admission codes under `ctx` (replacing codes built earlier), then
  // releases the fp32 centroids and their transposed copy; counts stay. Refused for a
  // set that is already stripped.
  VResult<void> strip_to_admit_codes(const RabitqAdmitContext& ctx);
  // The k cells of lowest estimated score, ascending (in no set order when not
  // `ordered`, for callers that rank them again; NaN estimates keep the ascending list).
  // Empty cells are left out unless `with_empty`: placing rows must see every cell (a
  // new grid's cells are all empty).
  VResult<std::vector<std::pair<uint32_t, float>>> admit_shortlist(Metric m, const RabitqAdmitQuery& q, uint64_t k,
                                                                   bool with_empty = false, bool ordered = true) const;
  // Whether `cell` is among the k cells admit_shortlist(m, q, k, true) lists, without
  // selecting them: a count of the cells whose (estimate, cell) comes first. None when
  // some estimate is not a number (that list is then built by insertion).
  VResult<std::optional<bool>> admit_shortlist_holds(Metric m, const RabitqAdmitQuery& q, uint64_t k,
                                                     uint32_t cell) const;
  // The lowest estimate over non-empty cells; none when there is none.
  VResult<std::optional<float>> estimate_min_admit_score(Metric m, const RabitqAdmitQuery& q) const;

 private:
  VResult<const std::vector<float>*> transposed() const;
  VResult<const RabitqAdmitCodes*> codes_for(const RabitqAdmitQuery& q) const;
  float estimate(Metric m, const RabitqAdmitCodes& c, uint32_t cell, const RabitqAdmitQuery& q) const;

  std::vector<float> centroids_;
  std::vector<uint32_t> counts_;
  uint32_t n_cent_ = 0;
  uint32_t dim_ = 0;
  // A table built once and then only read: its owner is set under mu_, and readers take
  // the published pointer without the lock. A query reads thousands of sets, on two
  // threads at once, and the lock's write would move a cache line the other thread
  // reads (the counts beside it) back and forth. Only non-const members replace a
  // published table, and they may not run beside readers.
  template <class T>
  struct Published {
    std::shared_ptr<const T> owner;
    std::atomic<const T*> ready{nullptr};
    void set(std::shared_ptr<const T> p) {
      owner = std::move(p);
      ready.store(owner.get(), std::memory_order_release);
    }
    const T* get() const { return ready.load(std::memory_order_acquire); }
  };

  mutable std::mutex mu_;
  mutable Published<std::vector<float>> transposed_;
  mutable Published<RabitqAdmitCodes> admit_codes_;
};

}  // namespace korvel::superfile::vector
