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
  const std::string& epoch = run.epoch_id;
  auto found = load_drain_local_checkpoint(run.dir, epoch);
  // Spills without the cells of a shard the remote checkpoint does not record (it was
  // replaced meanwhile) miss rows: the batches are redone.
  if (found && found->batches_done <= run.batches.size() &&
      std::includes(run.completed.begin(), run.completed.end(), found->recorded_shards.begin(),
                    found->recorded_shards.end())) {
    if (auto spills = resume_spills(run.dir, run.column.dim, *found, run.completed, run.w))
      if (auto built = restore_built_cells(run.dir, *found, run.completed, run.w)) {
        report.resumed_batches = found->batches_done;
        report.restored_cells = built->size();
        return std::optional<OpenEpoch>(
            OpenEpoch{std::move(*lock), std::move(*spills), std::move(*found), std::move(*built), std::nullopt, {}});
      }
  }
  clear_drain_scratch(run.dir);
  return std::optional<OpenEpoch>(
      OpenEpoch{std::move(*lock), CellSpills(run.dir, run.column.dim), DrainLocalCheckpoint{epoch, 0, {}, {}, {}}, {}, std::nullopt, {}});
}
}  // namespace korvel::supertable::drain::detail
