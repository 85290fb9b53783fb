// The maintenance stamps of one table, run by `optimize` after its drain and
// compaction: on the hidden vector index, the resident index the search mode asks for
// and the slow vector state (with a centroid-router section unless recalibration is
// skipped); on the table itself, the term-index rebuild and the table-wide term
// statistics. Each publication is a manifest commit of its own; a commit that lands
// while one is being built makes it a lost race, rebuilt from the newer state within
// the table's commit-attempt budget. The first failing stamp ends the call.
//
// Blocking; call it from outside the table's pools.
#pragma once
#include "supertable/table_error.h"
#include "utils/result.h"

namespace korvel::supertable::table {
class Supertable;
}

namespace korvel::supertable::stamp {

// The optimize setting that also decides whether a router section is published.
enum class RecalibratePolicy { Auto, Force, Skip };

struct StampOptions {
  RecalibratePolicy recalibrate = RecalibratePolicy::Auto;
  bool vector_state = true;  // resident index and slow vector state of the hidden index
  bool term_stats = true;    // term-index rebuild and term statistics
};

struct StampReport {
  bool resident_committed = false;    // the hidden list's resident-index reference changed
  bool resident_published = false;    // a resident index was built and stored
  bool slow_state_committed = false;
  bool router_published = false;
  bool term_index_committed = false;
  bool term_stats_committed = false;
};

Result<StampReport, error::BuildError> stamp_table(const table::Supertable& table, const StampOptions& options);

}  // namespace korvel::supertable::stamp
