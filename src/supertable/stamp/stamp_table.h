// The maintenance stamps of one table, run by `optimize` after its drain and
// compaction: on the hidden vector index, the probe laws (measured again as the policy
// decides), the resident index the search mode asks for and the slow vector state
// (with a centroid-router section unless recalibration is skipped); on the table
// itself, the term-index rebuild and the table-wide term statistics. Each publication
// is a manifest commit of its own; a commit that lands while one is being built makes
// it a lost race, rebuilt from the newer state within the table's commit-attempt
// budget. The first failing stamp ends the call.
//
// Blocking; call it from outside the table's pools.
#pragma once
#include <memory>
#include <optional>
#include <set>

#include "supertable/manifest/superfile_entry.h"
#include "supertable/table_error.h"
#include "utils/result.h"

namespace korvel::supertable::table {
class Supertable;
class SupertableInner;
}
namespace korvel::supertable::manifest {
class ManifestSnapshot;
}

namespace korvel::supertable::stamp {

class FreshTermShares;

// Whether the probe laws of the hidden index are measured again, and whether a router
// section is published. Auto measures when the table has no laws yet, when its shards
// changed since `hidden_shards_before`, or when a stamped depth lacks a rerank budget.
enum class RecalibratePolicy { Auto, Force, Skip };

struct StampOptions {
  RecalibratePolicy recalibrate = RecalibratePolicy::Auto;
  // The hidden index's superfiles before the maintenance that preceded the stamps.
  std::optional<std::set<manifest::SuperfileId>> hidden_shards_before;
  bool vector_state = true;  // resident index and slow vector state of the hidden index
  bool term_stats = true;    // term-index rebuild and term statistics
  // Term-index shares the caller's merges prepared, taken in place of walks; may be null.
  FreshTermShares* term_shares = nullptr;
};

struct StampReport {
  bool laws_recalibrated = false;     // new probe laws were committed
  bool resident_committed = false;    // the hidden list's resident-index reference changed
  bool resident_published = false;    // a resident index was built and stored
  bool slow_state_committed = false;
  bool router_published = false;
  bool term_index_committed = false;
  bool term_stats_committed = false;
};

// Whether a cell table's probe laws are measured again: force always, skip never; under
// auto when the table has no laws yet (a splice drain measures none), when its router's
// fan-outs are measured but none is stamped, when its superfiles differ from
// `shards_before` (not compared without one; an unreadable list counts as changed), or
// when a stamped depth lacks a rerank budget. A table not partitioned by vector cell:
// never.
bool recalibration_due(RecalibratePolicy policy, const manifest::ManifestSnapshot& now,
                       const std::optional<std::set<manifest::SuperfileId>>& shards_before,
                       bool router_fanout_missing);

// The resident index and slow vector state of one cell table (a hidden index, or a
// table partitioned by vector cell itself), the router section only when `router`.
Result<void, error::BuildError> stamp_vector_state(const std::shared_ptr<table::SupertableInner>& cells, bool router,
                                                   StampReport& report);

Result<StampReport, error::BuildError> stamp_table(const table::Supertable& table, const StampOptions& options);

}  // namespace korvel::supertable::stamp
