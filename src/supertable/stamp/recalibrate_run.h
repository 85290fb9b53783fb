// The working record of one probe-law recalibration, shared by its phases: the census
// of the measured snapshot, the calibration, and the router's selections when the
// router fan-out is measured too.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime_bridge.h"
#include "supertable/manifest/list/partition_strategy.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/opann/width_law_calibration.h"
#include "supertable/query/vector/centroid_router.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

struct CensusShard {
  manifest::EntryPtr entry;
  std::vector<std::pair<uint32_t, uint32_t>> cells;  // (cell, live documents), non-zero counts only
};

struct RouterObservation {
  std::shared_ptr<const query::vector::RouterFanoutSelection> selection;
  uint64_t candidate_cap = 1;
  uint64_t census_total = 0;
  uint32_t cluster_count = 0;
};

struct RecalibrationRun {
  std::shared_ptr<table::SupertableInner> hidden;
  manifest::SnapshotPtr snapshot;
  manifest::list::VectorCell strategy;
  schema::VectorConfig column;
  std::chrono::steady_clock::time_point start;
  std::vector<CensusShard> census;
  uint64_t census_total = 0;
  std::set<manifest::SuperfileId> shards;
  std::unique_ptr<opann::WidthLawCalibration> calibration;
  std::optional<RouterObservation> router;
  std::vector<std::unordered_map<uint32_t, uint32_t>> cell_offsets;  // per census shard: cell -> first fine cluster
  runtime_bridge::CpuPool* pool = nullptr;
  size_t chunk = 1;
};

error::BuildError recalibration_error(std::string text);

// Measures the router's fan-out selections when the configuration routes unfiltered
// queries through the centroid router; leaves `run.router` empty otherwise.
Result<void, error::BuildError> calibrate_router_fanout(RecalibrationRun& run);

}  // namespace korvel::supertable::stamp
