// The reindex run: repairs, one superfile at a time, the superfiles whose full-text
// index the assessment finds behind, as far as the options' mode allows. Each repair is
// a compaction job of exactly one superfile, built by the repair merge and committed by
// itself through the compaction machinery (tombstone seals kept fresh by a heartbeat,
// the commit fenced by them), so a delete racing a repair either lands before the seal
// and is carried onto the new superfile, or waits for the seal and lands after it.
//
// The run holds the handle's compaction slot throughout, so it never overlaps an
// optimize or another reindex through the same handle; across handles and processes
// the seals and the conditional commit decide. Every committed repair is durable on
// its own: a run that fails part-way leaves those repaired, and the next run plans
// only the rest.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "supertable/reindex/plan.h"

namespace korvel::supertable::table {
class Supertable;
}

namespace korvel::supertable::reindex {

// Every this many jobs the table-wide term statistics are refreshed, and once at the end.
inline constexpr uint64_t kTermStatsRefreshEvery = 16;

struct ReindexReport {
  uint64_t rewritten = 0;            // repairs committed by this run
  uint64_t already_current = 0;      // neither stale nor inconsistent
  uint64_t awaiting_reanalysis = 0;  // mode rewrite only: stale superfiles with stored stale columns
  uint64_t held_by_another_run = 0;  // skipped: another compaction held or changed the sidecar
  std::vector<std::string> unrepairable_columns;
  std::vector<SuperfileId> unrepairable_superfiles;  // ascending; stale, left as they are
  std::vector<SuperfileId> inconsistent_footers;     // ascending
};

// The whole run. Blocking. Fails without storage (before the slot is touched), with
// AlreadyRunning while the slot is held, with the assessment's error, or with the first
// job error other than a lost race (repairs committed before it stay).
Result<ReindexReport, ReindexError> reindex(const table::Supertable& table, const ReindexOptions& options);

// Rebuilds the table-wide full-text statistics from the committed superfiles; a failure
// is only logged, since searches then gather them from the superfiles themselves.
void refresh_term_stats_best_effort(const table::Supertable& table);

}  // namespace korvel::supertable::reindex
