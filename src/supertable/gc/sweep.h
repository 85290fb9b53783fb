// The storage sweep: lists a table's storage and deletes the objects that neither its
// committed state, a snapshot pinned in this process, nor an upload in flight in this
// process references. It is the backstop of the deferred reclaim: whatever a reclaim
// failed to delete, or never ran for, the sweep finds by listing.
//
// What it never deletes:
// - anything the live set holds (see live_set.h), re-checked once against a commit that
//   lands during the sweep;
// - anything the process's upload registry holds (uploads whose commit has not ended);
// - a list document whose manifest id is above the committed one (a commit in flight);
// - anything younger than the grace, and, except old list documents, anything younger
//   than young_object_floor() whatever the grace: a writer in another process uploads
//   its objects before it swaps the pointer, and only their age protects them.
// A grace shorter than the longest read of an old snapshot is unsafe for readers in
// other processes; a grace of 0 is safe only when no other process writes the table.
//
// It lists "manifest", "manifest-parts", "slow-vector-state/", "term-stats/",
// "term-index/" and, when the live set covers every superfile, "superfiles" and
// "data". The commit pointer, write-ahead documents and anything else are never
// touched. Tables with a hidden vector-index companion get the companion swept too.
// Synchronous; several sweeps of one table may run at once.
#pragma once
#include <chrono>
#include <cstdint>

#include "supertable/table_error.h"
#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::supertable::options {
struct SupertableOptions;
}
namespace korvel::supertable::table {
class Supertable;
class SupertableInner;
}  // namespace korvel::supertable::table

namespace korvel::supertable::gc {

using error::GcError;

struct GcReport {
  uint64_t objects_deleted = 0;
  uint64_t bytes_freed = 0;              // listed sizes of the deleted objects
  uint64_t objects_skipped_live = 0;     // referenced, rescued by a mid-sweep commit, or in flight
  uint64_t objects_skipped_too_new = 0;  // younger than the grace or the floor, or a newer list document
  uint64_t delete_errors = 0;

  GcReport& operator+=(const GcReport& o);
  bool operator==(const GcReport&) const = default;
};

using Grace = std::chrono::nanoseconds;

// A grace given in seconds: negative, NaN and infinite values are refused (Config,
// shown to Python as ValueError); values past the clock's range saturate.
Result<Grace, error::KorvelError> grace_from_seconds(double seconds);

// The age below which objects that writers upload before their commit are kept,
// whatever the grace: the table's stale-seal timeout plus a minute per commit attempt,
// at least 15 minutes.
std::chrono::seconds young_object_floor(const options::SupertableOptions& table);

// Sweeps the table and its companion; the reports summed.
Result<GcReport, GcError> gc(const table::Supertable& table, Grace grace);

// Sweeps one table's own objects (not its companion).
Result<GcReport, GcError> sweep_table(table::SupertableInner& table, Grace grace);

}  // namespace korvel::supertable::gc
