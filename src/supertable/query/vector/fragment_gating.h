// Which scored fine clusters a vector query actually probes: per fragment (one cell of
// one superfile, or every superfile sharing a fragment id), the best clusters up to a
// per-fragment depth, then clusters cut from the fragments, best first, until enough
// rows are covered. Clusters that belong to no cell pass through to a separate list.
// Pure function; no I/O, cannot fail.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "supertable/query/vector/fine_scores.h"

namespace korvel::supertable::query::vector {

// One fine cluster to probe.
struct ProbeEntry {
  uint64_t superfile_pos = 0;
  uint32_t cluster = 0;
  float score = 0;
  bool operator==(const ProbeEntry&) const = default;
};

using ProbeRows = std::map<std::pair<uint64_t, uint32_t>, uint64_t>;

struct GatingParams {
  std::set<uint32_t> selected_cells;
  std::vector<uint32_t> cell_order;       // the selected cells in selection order
  size_t fragment_floor = 8;
  double fragment_fraction = 0.0;
  uint64_t row_target = 0;
  std::optional<std::vector<uint64_t>> fragment_table;  // fragment id per superfile position
  std::optional<std::set<uint32_t>> pinned_cells;       // without a fragment table only
  size_t pinned_floor = 0;
};

// The kept entries (fragment heads in visiting order, then the top-up); candidates
// without a cell are appended to `cellless` unconditionally.
std::vector<ProbeEntry> gate_fine_candidates_by_fragment(std::vector<FineCandidate> candidates,
                                                         const GatingParams& params, const ProbeRows& rows,
                                                         std::vector<ProbeEntry>& cellless);

}  // namespace korvel::supertable::query::vector
