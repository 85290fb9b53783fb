// Probe-law recalibration of a hidden vector index: measures, on a sample of the
// index's own rows, how many cells, fine clusters per cell, rerank candidates and
// (when unfiltered queries go through the centroid router) router fan-out each stamped
// query depth needs to reach the target recall, and stamps the result into the cell
// grid's routing parameters (probe_laws.h).
//
// The measurement: a census of the cells each listed shard holds; up to 256 sample
// rows spread evenly over the census; then, shard by shard in chunks of one cell per
// maintenance thread, a 1-bit shortlist over every census cell, an exact rescore of the
// cells holding shortlisted rows, and the fine-cluster ranks of the true neighbours.
// The CPU work runs on the maintenance pool; the same table gives the same laws.
//
// Blocking; call it from outside the table's pools. Nothing is written before the
// commit of the merged laws.
#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "supertable/manifest/list/routing.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/stamp/probe_laws.h"
#include "supertable/table_error.h"
#include "utils/result.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

// The laws measured over the table's current snapshot; none when there is nothing to
// calibrate (not a cell grid, an empty grid or census) or no law reaches the target.
Result<std::optional<ProbeLawMeasurement>, error::BuildError> measure_probe_laws(
    const std::shared_ptr<table::SupertableInner>& hidden);

// Measures and commits; true when new laws were committed.
Result<bool, error::BuildError> recalibrate_probe_laws(const std::shared_ptr<table::SupertableInner>& hidden);

// Whether the stamped laws leave a depth uncovered: its width is stamped but it has no
// rerank budget and its budget pool is below both the width and the freeze's cell cap.
bool laws_below_requirement(uint32_t cells, const manifest::list::CellRoutingParams& routing);

// Whether recalibrations of this table measure the centroid router's fan-outs (over
// `column`, the first vector column).
bool router_fanout_measured(const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot,
                            std::string_view column);

// The router's fan-outs are measured but none is stamped: a drain measures widths only,
// so until a recalibration the router serves fixed fan-outs.
bool router_fanout_missing(const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot);

}  // namespace korvel::supertable::stamp
