// Cell split planning for the hidden vector index. cell_split_plan decides whether a
// cell splits and into how many children: over the document cap it always does;
// otherwise it counts the cell's natural clusters (modes) by recursive two-means with
// Ashman's D against the modality threshold, and a cell of K > 4 modes gets ceil(K/4)
// children. plan_sq8_split_kway then places the children and moves every row,
// balancing children by a row capacity and growing the child count until most rows
// stay with their nearest child (route fidelity), so routing finds what the split
// placed.
//
// Pure functions: evenly strided samples, k-means seeded by the cell id; the same
// cell always plans the same way.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "superfile/vector/metric.h"
#include "superfile/vector/rerank_codec_ops.h"

namespace korvel::supertable::opann {

using superfile::vector::EncodedCellRow;
// Rows held elsewhere, one pointer each.
using RowRefs = std::span<const EncodedCellRow* const>;

inline constexpr uint64_t MODALITY_MODES_PER_CELL = 4;
// Cells below this size hold one mode.
inline constexpr uint64_t kModalityMinRows = 128;
inline constexpr uint64_t kSplitSeedBase = 0x51575F4B4D45414EULL;
// The most children one split starts from, whatever the trigger. A k-way pass holds an
// n x k distance matrix, so an unbounded count (a tiny document cap) would make a split
// quadratic in the cell's rows; children still over the cap are split again later.
inline constexpr uint64_t kMaxSplitChildren = 16;

// The dim values of an encoded row; a codec without a dequantizer (fp32, rabitq_only)
// is an internal error "encoded row uses a quantized-rerank codec".
superfile::vector::VResult<std::vector<float>> dequantize_row(const EncodedCellRow& row, uint64_t dim);
// The same values into `out` (resized to dim), so a caller's buffer serves many rows.
superfile::vector::VResult<void> dequantize_row_into(const EncodedCellRow& row, uint64_t dim, std::vector<float>& out);

struct SplitDecision {
  uint64_t children = 2;
  bool allow_growth = true;
};

// None: the cell stays whole. `doc_cap` is vector.cell_split_doc_cap, `d` the modality
// threshold (d <= 0 leaves the cap as the only trigger).
superfile::vector::VResult<std::optional<SplitDecision>> cell_split_plan(std::span<const EncodedCellRow> rows,
                                                                         uint32_t dim, uint32_t cell, double d,
                                                                         uint64_t doc_cap);
superfile::vector::VResult<std::optional<SplitDecision>> cell_split_plan(RowRefs rows, uint32_t dim, uint32_t cell,
                                                                         double d, uint64_t doc_cap);
// The same over `n` rows whose values `decode(i, out)` writes into a zeroed `out` (dim
// long), for callers that hold their rows in another form.
superfile::vector::VResult<std::optional<SplitDecision>> cell_split_plan(
    uint64_t n, const std::function<superfile::vector::VResult<void>(uint64_t, std::span<float>)>& decode,
    uint32_t dim, uint32_t cell, double d, uint64_t doc_cap);

// The number of modes (at least 1) among `subset` rows of the row-major matrix.
superfile::vector::VResult<uint64_t> recursive_binary_k(std::span<const float> values, uint32_t dim,
                                                        const std::vector<uint64_t>& subset, uint64_t seed, double d,
                                                        uint32_t depth);

struct KwaySplitPlan {
  std::vector<float> centroids;     // k_final x dim
  std::vector<uint32_t> assignment;  // one child per row
  double route_fidelity = 0;
};

// Requires at least one row.
superfile::vector::VResult<KwaySplitPlan> plan_sq8_split_kway(std::span<const EncodedCellRow> rows, uint32_t dim,
                                                              uint32_t cell, superfile::vector::Metric metric,
                                                              uint64_t children, bool allow_growth);
superfile::vector::VResult<KwaySplitPlan> plan_sq8_split_kway(RowRefs rows, uint32_t dim, uint32_t cell,
                                                              superfile::vector::Metric metric, uint64_t children,
                                                              bool allow_growth);

}  // namespace korvel::supertable::opann
