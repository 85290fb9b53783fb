// The synchronous kernels that turn the manifest's per-superfile vector summaries into
// the figures cell choice works from, before any superfile is opened: rows per cell,
// cells ranked by their 1-bit admission estimate, exact distances to the fine clusters
// of chosen cells, and cells ranked by their best fine distance.
//
// A superfile is named by its position in the caller's list; the caller keeps that
// list unchanged while it uses the kernels' output. A summary whose fp32 centroids were
// stripped is never scored here: it comes back as a deferred cell for the rescore.
// Pure CPU work over shared read-only summaries (the summaries build their transposed
// centroids and admission codes once, on first use); no I/O, no locks of their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "supertable/query/vector/side_job.h"

#include "supertable/manifest/superfile_entry.h"
#include "supertable/query/vector/fanout_driver.h"

namespace korvel::supertable::query::vector {

using superfile::vector::Metric;

// One fine cluster of one cell of one superfile with its exact distance to the query.
struct FineCandidate {
  size_t superfile_pos = 0;
  uint32_t cluster = 0;  // numbered across the superfile's summaries of the column
  float score = 0;
  std::optional<uint32_t> cell;
  uint64_t rows = 0;
  bool operator==(const FineCandidate&) const = default;
};

// A cell whose fp32 centroids were stripped, left for the rescore.
struct DeferredCellRescore {
  std::optional<uint32_t> cell;
  size_t superfile_pos = 0;
  uint32_t first_cluster = 0;
  bool operator==(const DeferredCellRescore&) const = default;
};

// One cell with its best score.
struct CellRank {
  uint32_t cell = 0;
  float score = 0;
  bool operator==(const CellRank&) const = default;
};

using SupersededCells = std::map<manifest::Uuid, std::set<uint32_t>>;
using CellRows = std::unordered_map<uint32_t, uint64_t>;

// The superfile's summaries of the column, none when the superfile does not store the
// column as a vector column, or Internal when its summaries are malformed (no field
// id, no summary, an empty list, a summary of another dimension).
Result<std::optional<std::span<const manifest::CellVectorSummary>>, QueryError> eligible_summary(
    const manifest::SuperfileEntry& entry, std::string_view column, std::optional<uint32_t> field_id,
    size_t query_dim);

// Rows per cell over the listed superfiles (summaries without a cell not counted), and
// whether any summary was counted.
std::pair<CellRows, bool> postings_by_cell_from_summaries(const manifest::EntryList& superfiles, uint32_t field_id,
                                                          const AllowMap* allow, const SupersededCells& superseded);

// Cells ranked by their lowest 1-bit admission estimate (ascending, NaN last, ties by
// cell id).
Result<std::vector<CellRank>, QueryError> estimate_admit_ranking(const manifest::EntryList& superfiles,
                                                                 std::string_view column,
                                                                 std::optional<uint32_t> field_id, size_t query_dim,
                                                                 Metric metric,
                                                                 const superfile::vector::RabitqAdmitQuery& query,
                                                                 const AllowMap* allow,
                                                                 const SupersededCells& superseded);

struct FineScores {
  std::vector<FineCandidate> candidates;
  std::vector<DeferredCellRescore> deferred;
};

// Exact distances to the fine clusters of the listed superfiles' summaries: of the
// cells in `allowed_cells` (every cell when none), plus the summaries without a cell
// when `with_cellless`. Up to `threads` threads (the caller's among them) score the
// summaries when there is enough to score (beside `helper`'s thread when given); the
// result does not depend on it.
Result<FineScores, QueryError> score_fine_candidates(const manifest::EntryList& superfiles, std::string_view column,
                                                     std::optional<uint32_t> field_id, std::span<const float> query,
                                                     Metric metric, const std::set<uint32_t>* allowed_cells,
                                                     bool with_cellless, const AllowMap* allow,
                                                     const SupersededCells& superseded, size_t threads = 1,
                                                     HelperSession* helper = nullptr);

// Cells ranked by their best fine score (a number always beats a NaN); candidates
// without a cell are ignored.
std::vector<CellRank> cells_ranked_by_fine_score(std::span<const FineCandidate> candidates);

// The superfile's fine candidates of one summary from a full centroid block (n × dim
// floats): false when the block does not fit the summary the record names.
bool score_cell_fp32(const manifest::EntryList& superfiles, uint32_t field_id, const DeferredCellRescore& record,
                     std::span<const float> block, std::span<const float> query, Metric metric,
                     std::vector<FineCandidate>& out);

}  // namespace korvel::supertable::query::vector
