#include "supertable/drain/drain_run.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/log.h"
#include "supertable/drain/log_target.h"

namespace korvel::supertable::drain::detail {

namespace {

// The spills of a resumed epoch re-opened, or none when the checkpoint's promise no
// longer holds (the epoch then redoes its batches from a clean directory).
std::optional<CellSpills> resume_spills(const std::filesystem::path& dir, uint64_t dim,
                                        DrainLocalCheckpoint& checkpoint, const std::set<uint32_t>& completed,
                                        size_t w) {
  CellSpills spills(dir, dim);
  // Cells of shards already uploaded are done, whatever the local files hold.
  std::erase_if(checkpoint.spills, [&](const auto& kv) { return completed.contains(kv.first % w); });
  for (const auto& [cell, shape] : checkpoint.spills) {
    if (auto r = spills.resume(cell, shape); !r) {
      log::warn(kTarget, "drain local checkpoint is lost; its batches are redone", {{"reason", r.error().to_string()}});
      return std::nullopt;
    }
  }
  return spills;
}


// The finished cells the checkpoint records, taken back from their files; none when one
// of them is damaged (its spill is gone, so the epoch must redo its batches). Cells of
// shards already uploaded are dropped.
std::optional<std::map<uint32_t, SpilledPackedCell>> restore_built_cells(const std::filesystem::path& dir,
                                                                         DrainLocalCheckpoint& checkpoint,
                                                                         const std::set<uint32_t>& completed,
                                                                         size_t w) {
  std::erase_if(checkpoint.built_cells, [&](const auto& kv) { return completed.contains(kv.first % w); });
  std::map<uint32_t, SpilledPackedCell> out;
  for (const auto& [cell, record] : checkpoint.built_cells) {
    auto restored = restore_spilled_packed_cell(dir, cell, record);
    if (!restored) {
      log::warn(kTarget, "drain local checkpoint is lost; its batches are redone",
                {{"reason", restored.error().to_string()}});
      return std::nullopt;
    }
    out.emplace(cell, std::move(*restored));
  }
  return out;
}

}  // namespace


// Why a loaded local checkpoint does not fit the remote one (none when it does); the
// counts of the shards the remote one records join its own.
std::optional<std::string> misfit(const DrainRun& run, DrainLocalCheckpoint& c) {
  if (c.batches_done > run.batches.size())
    return fmt::format("drain local checkpoint completed {} of only {} batches", c.batches_done, run.batches.size());
  std::set<uint32_t> recorded;
  if (c.recorded_shards) {
    recorded = *c.recorded_shards;
    c.count_held_rows();
  } else {
    recorded = c.shards_left(run.w);
  }
  // Spills without the cells of a shard the remote checkpoint does not record (it was
  // replaced meanwhile) miss rows.
  if (!std::includes(run.completed.begin(), run.completed.end(), recorded.begin(), recorded.end()))
    return std::string("drain local checkpoint counts shards the remote checkpoint does not record");
  for (const auto& [cell, n] : run.added)
    if (auto it = c.added_per_cell.find(cell); it != c.added_per_cell.end() && it->second != n)
      return fmt::format("drain checkpoint cell {} count {} != local count {}", cell, n, it->second);
  for (const auto& [cell, n] : run.added) c.added_per_cell[cell] = n;
  c.recorded_shards.reset();
  return std::nullopt;
}

// The local checkpoint of the epoch, or none when there is none or it cannot be used
// (a warning names why: the epoch then redoes its batches).
std::optional<DrainLocalCheckpoint> usable_checkpoint(const DrainRun& run) {
  auto found = load_drain_local_checkpoint(run.dir, run.epoch_id);
  std::optional<std::string> why;
  if (!found) {
    why = found.error().to_string();
  } else if (*found && (why = misfit(run, **found))) {
  } else {
    return std::move(*found);
  }
  log::warn(kTarget, "drain local checkpoint is lost; its batches are redone", {{"reason", *why}});
  return std::nullopt;
}

// None when another process drains the same plan (its commit covers this one).
Result<std::optional<OpenEpoch>, BuildError> open_epoch(const DrainRun& run, DrainReport& report) {
  std::error_code ec;
  std::filesystem::create_directories(run.dir, ec);
  if (ec) return unexpected(BuildError::store(fmt::format("drain scratch create: {}", ec.message())));
  auto lock = EpochLock::try_take(run.dir);
  if (!lock) {
    log::info(kTarget, "[supertable drain] another process drains the same superfiles; skipped");
    return std::optional<OpenEpoch>{};
  }
  remove_abandoned_epochs(run.dir);
  if (auto found = usable_checkpoint(run)) {
    if (auto spills = resume_spills(run.dir, run.column.dim, *found, run.completed, run.w))
      if (auto built = restore_built_cells(run.dir, *found, run.completed, run.w)) {
        report.resumed_batches = found->batches_done;
        report.restored_cells = built->size();
        return std::optional<OpenEpoch>(
            OpenEpoch{std::move(*lock), std::move(*spills), std::move(*found), std::move(*built), std::nullopt, {}});
      }
  }
  clear_drain_scratch(run.dir);
  auto fresh = DrainLocalCheckpoint::fresh(run.epoch_id);
  fresh.added_per_cell = run.added;
  return std::optional<OpenEpoch>(
      OpenEpoch{std::move(*lock), CellSpills(run.dir, run.column.dim), std::move(fresh), {}, std::nullopt, {}});
}
}  // namespace korvel::supertable::drain::detail
