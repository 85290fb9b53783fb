// optimize: the one maintenance entry point of a table handle. A blocking call that
// runs, in a fixed order, what a table needs after a period of writes:
//   1. the recovery of mutations that failed half-way (documents whose lease is absent,
//      lapsed or this handle's own are finished first, so compaction merges settled rows);
//   2. the drain of user superfiles into the hidden vector index;
//   3. compaction of the table, then of its hidden vector-index table with the hidden
//      table's own settings (a vector index that another handle in this process is
//      draining or compacting is waited for a bounded time, then left to that run,
//      which also stamps it); each pass over a cell table ends with its probe laws
//      measured again as the recalibration policy decides; then the stamp of the cell
//      table (the hidden index, or the table itself when it is partitioned by vector
//      cell): its resident index and slow vector state, with a centroid router unless
//      recalibration is skipped;
//   4. a refresh of the centroid-router cache (best effort, skippable per call);
//   5. the table's term index and term statistics;
//   6. a garbage-collection sweep with the caller's grace (a table without storage has
//      none to sweep);
//   7. a sweep of finished write-ahead documents.
// The first failing step ends the call with its error; what earlier steps committed
// stays committed. Safe against deletes, appends and other maintenance in this and
// other processes: compaction meets them at the tombstone seals and the fenced commit.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

#include "supertable/optimize/compact/compact_pass.h"
#include "supertable/options.h"
#include "supertable/stamp/stamp_table.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class Supertable;
}

namespace korvel::supertable::optimize {

using compact::CompactionSettings;

using stamp::RecalibratePolicy;

// The per-call options of optimize.
struct CompactOptions {
  CompactionSettings settings;                           // the table's own compaction settings
  std::chrono::nanoseconds gc_grace = std::chrono::hours(24);
  bool skip_router_cache_refresh = false;
  RecalibratePolicy recalibrate = RecalibratePolicy::Auto;  // probe-law recalibration after compaction
  // How long a vector-cell pass waits for its maintenance slot while another handle in
  // this process drains or compacts the same index; then it is skipped (see PassReport).
  std::chrono::milliseconds maintenance_wait = compact::kMaintenanceWait;
};

// The options of an optimize whose caller sets none: the table's configured compaction
// settings (the `compaction` section of its configuration snapshot) and the defaults
// above.
CompactOptions default_options(const table::Supertable& table);

// "auto", "force" or "skip" (ASCII case ignored); none otherwise.
std::optional<RecalibratePolicy> parse_recalibrate_policy(std::string_view text);

// The hidden vector-index table's settings: its target, member floor and memory cap
// from the vector settings, the fill floor of the configuration's compaction section
// (both from the table's options), the caller's merge concurrency and a fixed 120000 ms
// stale-seal timeout.
CompactionSettings hidden_vector_index_compaction_settings(const options::SupertableOptions& hidden,
                                                           std::optional<uint64_t> max_concurrent_jobs);

// What an optimize did, for tests and logs.
struct OptimizeReport {
  compact::PassReport table;
  std::optional<compact::PassReport> hidden;  // none without a hidden vector-index table
};

// Compaction of the table and of its hidden companion, and the cell table's stamp
// (step 3). A failed stamp is a failed refresh: the merges before it landed.
// `term_shares` (may be null) keeps the merges' term-index shares for the caller's stamp.
Result<OptimizeReport, error::CompactionError> compact_all(const table::Supertable& table, const CompactOptions& options,
                                                           stamp::FreshTermShares* term_shares = nullptr);

// The whole maintenance sequence. Blocking.
Result<OptimizeReport, error::OptimizeError> optimize(const table::Supertable& table, const CompactOptions& options);

}  // namespace korvel::supertable::optimize
