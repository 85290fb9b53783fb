// Stamping measured probe laws into a hidden vector index's partition strategy: the
// per-depth cells to probe, fine clusters per cell, rerank budgets (with the cells they
// were measured over) and router fan-outs that vector search reads. Measured laws are
// merged into the stamped ones against the snapshot current at each commit attempt:
// when the shard set changed since the measurement, widths only grow and fan-outs stay.
//
// Blocking; the commit retries lost races on the table's commit-attempt budget.
#pragma once
#include <memory>
#include <set>
#include <vector>

#include "supertable/manifest/list/routing.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/opann/width_laws.h"
#include "supertable/table_error.h"
#include "utils/result.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

// `stamped` with `measured` merged in. `same_shards`: the listed superfiles are those the
// laws were measured over; `router_calibrated`: the run measured fan-outs.
manifest::list::CellRoutingParams merge_probe_laws(const manifest::list::CellRoutingParams& stamped,
                                                   const opann::CalibratedLaws& measured, bool same_shards,
                                                   bool router_calibrated);

// Laws measured over one snapshot of a hidden index.
struct ProbeLawMeasurement {
  opann::CalibratedLaws laws;
  std::set<manifest::SuperfileId> shards;  // every superfile the measured snapshot listed
  std::vector<float> grid;                 // the cell centroids the widths count cells of
  bool router_calibrated = false;          // `laws.fanout` was measured
};

// Commits the merged laws; false when the strategy is no longer a cell grid, its cells
// are no longer the measured ones (a split replaced them: a width counts cells of the
// grid it was measured on), or the merge leaves the stamped laws as they are.
Result<bool, error::BuildError> stamp_probe_laws(const std::shared_ptr<table::SupertableInner>& hidden,
                                                 const ProbeLawMeasurement& measured);

}  // namespace korvel::supertable::stamp
