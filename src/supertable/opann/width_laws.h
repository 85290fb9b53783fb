// Probe-width laws of the hidden cell index: per stamped query depth (k = 1, 10, 100,
// 1000) how many cells a query probes (width), how many fine clusters per probed cell
// (fine depth) and how many 1-bit shortlist candidates it reranks exactly. Each value
// is the smallest setting with which the sample queries reach the target recall at
// that depth; 0 means "not measured" and leaves the stamped value in force.
//
// This file holds the fit from gathered observations and the merges into stamped
// values; pure functions.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvel::supertable::opann {

inline constexpr std::array<uint64_t, 4> kStampedDepths = {1, 10, 100, 1000};
using Law = std::array<uint32_t, 4>;
// A required rerank depth that no budget reaches.
inline constexpr uint64_t kUnreachable = UINT64_MAX;

// What the sample queries showed at one stamped depth.
struct DepthObservations {
  uint64_t queries = 0;               // queries with at least k exact neighbours
  std::vector<double> cell_coverage;  // [p]: sum over queries of the share of true top-k within the best p+1 cells
  std::vector<double> fine_coverage;  // [f]: the same for the best f+1 fine clusters per cell
  std::vector<uint64_t> rerank_depths;  // per (query, true neighbour): the budget it needs
};

struct LawObservations {
  std::array<DepthObservations, 4> depths;
  uint32_t cells = 0;           // the grid's cell count
  uint32_t fine_clusters = 1;   // the most fine clusters of any cell (at least 1)
  uint32_t probe_cells = 64;    // cells per query over which rerank depths were observed
  double target_recall = 0.99;
};

// Adds one query at depth index `d`: `cell_positions` are the 0-based positions, in the
// query's cell ranking, of the cells of its true top-k; `fine_ranks` their fine-cluster
// ranks inside those cells (none when unrecorded).
void observe_query(LawObservations& obs, size_t d, std::span<const uint32_t> cell_positions,
                   std::span<const std::optional<uint32_t>> fine_ranks);

struct CalibratedLaws {
  Law width{};
  Law fine_depth{};
  Law rerank{};
  Law fanout{};
  uint32_t pool_cells = 0;
  bool operator==(const CalibratedLaws&) const = default;
};

// The fitted laws; none when no width reaches the target. In every law the non-zero
// entries do not decrease with depth, and a rerank entry is non-zero only where the
// (final) width is non-zero and within pool_cells.
std::optional<CalibratedLaws> fit_laws(const LawObservations& obs);

// Replaces every non-zero entry by the largest non-zero entry up to its depth.
void make_monotone(Law& law);

// Folds measured rerank budgets (observed over `measured_pool` cells) into stamped ones.
void merge_rerank_with_pools(Law& rerank, Law& pools, const Law& measured, uint32_t measured_pool);
// Clears stamped rerank budgets whose depth probes more cells than they were observed on.
void clear_rerank_beyond_pool(const Law& width, Law& rerank, const Law& pools);

}  // namespace korvel::supertable::opann
