// One compaction pass over one table: takes the handle's compaction slot, splits the
// over-full cells of a vector-cell table first, builds the candidates once from the
// handle's snapshot and the tombstone sidecars, then plans and merges them group by
// group (superfiles already drained into the hidden vector index apart from the
// others, so no job mixes them), and finally clears the column type conversions every
// superfile has gone through; a vector-cell table's probe laws are then measured
// again when the recalibration policy says so. What a step committed stays committed
// if a later one fails.
//
// A vector-cell table's split and merges also need its storage location's maintenance
// slot, which a drain or pass through another handle in this process may hold. The
// pass waits for it a bounded time; if it stays busy the pass does nothing, reports
// why, and leaves the table to the holder, whose own pass covers it.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "supertable/optimize/compact/batch_commit.h"
#include "supertable/optimize/compact/plan.h"
#include "supertable/stamp/stamp_table.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class Supertable;
}

namespace korvel::supertable::optimize::compact {

struct PassReport {
  bool vector_cell = false;  // the table is partitioned by vector cell
  uint64_t candidates = 0;
  uint64_t jobs = 0;         // planned
  uint64_t committed = 0;    // jobs committed
  uint64_t dropped = 0;      // jobs dropped by a benign race
  std::vector<DroppedJob> dropped_jobs;  // those jobs, and why
  uint64_t splits = 0;       // cells split by the split pass
  bool conversions_cleared = false;
  bool recalibrated = false;  // probe laws measured again (new ones committed or not)
  double seal_secs = 0, merge_secs = 0, upload_secs = 0, commit_secs = 0;  // see SchedulerReport
  uint64_t input_bytes = 0, output_bytes = 0;
  // Candidates no job may take because another run's live seal holds them (a compaction
  // through another handle or process, or one that died holding them), and when the
  // last of those seals goes stale by this pass's timeout: a later pass merges them then.
  uint64_t held_by_another_run = 0;
  std::optional<wal::SealClock::time_point> held_until;  // none when nothing is held
  // Set when the pass did nothing because the table's maintenance slot stayed busy:
  // what was busy, in words.
  std::optional<std::string> skipped;
};

// How long a pass over a vector-cell table waits for a busy maintenance slot.
inline constexpr std::chrono::milliseconds kMaintenanceWait{10000};

// The stale-seal timeout a pass seals with: the caller's, raised to the table's
// configured one (by which deletes judge seals) when below it.
std::chrono::milliseconds pass_seal_timeout(uint64_t requested_ms, uint64_t configured_ms);

// Merges at once: the settings' override (0 counts as 1), else 1 when the process's
// memory budget is unknown, else the maintenance threads (auto: the hardware threads).
size_t pass_concurrency(const CompactionSettings& settings, std::optional<uint64_t> maintenance_threads);

// Blocking. AlreadyRunning when the handle's slot is taken.
Result<PassReport, error::CompactionError> compact_one_table(
    const table::Supertable& table, const CompactionSettings& settings,
    stamp::RecalibratePolicy recalibrate = stamp::RecalibratePolicy::Auto,
    std::chrono::milliseconds maintenance_wait = kMaintenanceWait, stamp::FreshTermShares* term_shares = nullptr);

}  // namespace korvel::supertable::optimize::compact
