#include "supertable/drain/drain_run.h"

#include <fmt/format.h>

#include <algorithm>

#include "storage/storage_provider.h"
#include "supertable/drain/drain_laws.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/writer/build_fanout.h"
#include "supertable/writer/upload.h"

namespace korvel::supertable::drain::detail {

namespace {


// Writes a built shard's data object: the store takes the shard's local file itself
// where it can, and is sent the bytes otherwise.
Result<void, BuildError> upload_shard(const DrainRun& run, writer::PreparedSuperfile& p,
                                      const std::filesystem::path& file) {
  if (!p.upload) return {};
  const auto& opts = *run.hidden->options();
  if (!file.empty() && opts.storage) {
    const superseded::UploadLease writing(opts.storage, p.upload->first);
    auto adopted = opts.storage->adopt_local_file(p.upload->first, file);
    if (!adopted) return unexpected(BuildError::store(fmt::format("drain shard store: {}", adopted.error().to_string())));
    if (*adopted) {
      p.upload.reset();
      return {};
    }
  }
  writer::UploadList list{std::move(*p.upload)};
  p.upload.reset();
  if (auto r = writer::upload_pending(opts.storage, list, false, opts.multipart_threshold_bytes, 0); !r)
    return unexpected(writer::commit_to_build_error(r.error()));
  return {};
}

// Records an uploaded shard: in the remote checkpoint first (its pending entries keep
// the object from any sweep, and any process resumes past it), then in the local one,
// whose spills of the shard's cells are no longer needed.
Result<void, BuildError> record_shard(DrainRun& run, OpenEpoch& epoch, uint32_t shard, const manifest::EntryPtr& entry,
                                      const std::map<uint32_t, uint32_t>& rows_by_cell) {
  DrainRemoteShard recorded{shard, entry->superfile_id.to_string(), {}};
  for (const auto& [c, n] : rows_by_cell)
    if (c % run.w == shard) recorded.cell_counts.emplace_back(c, n);
  DrainRemoteState next = run.remote;
  next.entries.push_back(entry);
  next.checkpoint.completed_shards.push_back(std::move(recorded));
  std::sort(next.checkpoint.completed_shards.begin(), next.checkpoint.completed_shards.end(),
            [](const auto& a, const auto& b) { return a.shard_id < b.shard_id; });
  KORVEL_TRY(save_drain_remote_checkpoint(run.hidden, next));
  run.remote = std::move(next);
  run.completed.insert(shard);
  for (const auto& [c, n] : rows_by_cell)
    if (c % run.w == shard) run.added[c] = n;
  std::erase_if(epoch.checkpoint.spills, [&](const auto& kv) { return kv.first % run.w == shard; });
  // The shard holds its finished cells now.
  for (auto it = epoch.checkpoint.built_cells.begin(); it != epoch.checkpoint.built_cells.end();) {
    if (it->first % run.w != shard) {
      ++it;
      continue;
    }
    // Their files go once every shard is built: the calibration may still read them.
    epoch.spent_cells.push_back(it->first);
    it = epoch.checkpoint.built_cells.erase(it);
  }
  return save_drain_local_checkpoint(run.dir, epoch.checkpoint);
}

// The calibration's queries scored first against their nearest cells, on the pool: the
// bounds this gives let every other cell skip the rows no query can keep.
Result<void, BuildError> seed_calibration(DrainRun& run, const std::map<uint32_t, CellSource>& sources) {
  std::vector<std::pair<uint32_t, const superfile::vector::SpilledCellRows*>> cells;
  for (uint32_t c : run.calibration->seed_cells()) {
    auto it = sources.find(c);
    if (it == sources.end()) continue;
    if (const auto* rows = std::get_if<superfile::vector::SpilledCellRows>(&it->second)) cells.emplace_back(c, rows);
  }
  if (cells.empty()) return {};
  return build::fanout_indices_metered(*run.pool, nullptr, cells.size(), [&](size_t i) -> Result<void, BuildError> {
    return run.calibration->seed_cell(cells[i].first, *cells[i].second);
  });
}

}  // namespace

// The calibration's per-query loops on the drain pool. A body runs again on the calling
// thread when the fan-out stops early (a body threw), as the laws need every query.
opann::WidthLawCalibration::ParallelFor on_drain_pool(runtime_bridge::CpuPool& pool) {
  return [&pool](size_t n, const std::function<void(size_t)>& body) {
    auto done = build::fanout_indices_metered(pool, nullptr, n, [&](size_t i) -> Result<void, BuildError> {
      body(i);
      return {};
    });
    if (!done)
      for (size_t i = 0; i < n; ++i) body(i);
  };
}

// Ranks every built cell's fine clusters from its file, then fits the laws: nothing the
// shards' writes and uploads do changes them, so they are ready before the commit. The
// grid's counts are not read, only its centroids, which the commit's grid shares.
Result<void, BuildError> observe_and_fit_laws(DrainRun& run, std::span<const SpilledPackedCell> cells) {
  auto& calibration = *run.calibration;
  const auto neighbours = calibration.neighbours_by_cell();
  KORVEL_TRY(build::fanout_indices_metered(*run.pool, nullptr, cells.size(), [&](size_t i) {
    return observe_built_cell(calibration, neighbours, cells[i].subsection_path, cells[i].cell, run.column.dim,
                              cells[i].codec, run.column.metric);
  }));
  const auto start = Clock::now();
  run.laws = calibration.finish(run.choice.grid, std::nullopt, on_drain_pool(*run.pool));
  run.laws_fitted = true;
  run.laws_time = since(start);
  return {};
}

// Builds the shards not uploaded yet from the spills, uploading and recording each as
// it is built; the prepared shards of this run, their uploads done.
Result<std::vector<writer::PreparedSuperfile>, BuildError> build_missing_shards(DrainRun& run, OpenEpoch& epoch) {
  std::map<uint32_t, superfile::vector::SpilledCellRows> finished;
  if (epoch.finished) {
    finished = std::move(*epoch.finished);
    epoch.finished.reset();
  } else {
    KORVEL_TRY_ASSIGN(finished, std::move(epoch.spills).finish());
  }
  std::map<uint32_t, CellSource> sources;
  std::map<uint32_t, uint32_t> rows_by_cell;
  for (auto& [c, rows] : finished) {
    rows_by_cell[c] = rows.n_rows;
    sources.emplace(c, std::move(rows));
  }
  for (auto& [c, cell] : epoch.built) {
    rows_by_cell[c] = cell.n_docs;
    sources.emplace(c, std::move(cell));
  }
  epoch.built.clear();
  // A splice builds every cell as it goes: a row spill left is a fault of the drain.
  if (run.splice && !finished.empty())
    return unexpected(BuildError::store("splice drain must not leave materialized row spills"));
  std::erase_if(sources, [&](const auto& kv) { return run.completed.contains(kv.first % run.w); });
  // A counted cell whose shard is not uploaded must have its rows somewhere.
  if (sources.empty() && std::any_of(epoch.checkpoint.added_per_cell.begin(), epoch.checkpoint.added_per_cell.end(),
                                     [&](const auto& kv) { return !run.completed.contains(kv.first % run.w); }))
    return unexpected(BuildError::store("drain has cell counts but no cell build sources"));
  if (run.calibration) {
    const auto seed_start = Clock::now();
    KORVEL_TRY(seed_calibration(run, sources));
    run.seed_time = since(seed_start);
  }
  std::mutex record;
  ShardHooks hooks;
  hooks.pool = run.pool;
  hooks.built = [&](uint32_t shard, writer::PreparedSuperfile& p,
                    const std::filesystem::path& file) -> Result<void, BuildError> {
    KORVEL_TRY(epoch.pending->await());
    // Storing and recording the shard wait on the device and the commit.
    auto stored = runtime_bridge::spawn([&]() -> Result<void, BuildError> {
      const auto upload_start = Clock::now();
      auto uploaded = upload_shard(run, p, file);
      {
        std::lock_guard lock(record);
        run.upload_time += since(upload_start);
      }
      KORVEL_TRY(uploaded);
      std::lock_guard lock(record);
      return record_shard(run, epoch, shard, p.entry, rows_by_cell);
    });
    auto joined = stored.join();
    if (!joined) return unexpected(BuildError::store(fmt::format("drain shard store: {}", joined.error().message)));
    return std::move(*joined);
  };
  // The calibration observes the built cells and fits its laws while the shards are
  // written: every cell is scored by then.
  if (run.calibration)
    hooks.beside = [&](std::span<const SpilledPackedCell> cells) { return observe_and_fit_laws(run, cells); };
  hooks.mapped = [&](reader_cache::disk::sources::MapHandle map) {
    std::lock_guard lock(record);
    run.shard_maps.push_back(std::move(map));
  };
  // Finished cells are recorded before their spills go: a resumed run takes them back.
  hooks.finished = [&](std::span<const SpilledPackedCell> cells) -> Result<void, BuildError> {
    KORVEL_TRY(epoch.pending->await());
    std::lock_guard lock(record);
    for (const auto& cell : cells) {
      epoch.checkpoint.spills.erase(cell.cell);
      epoch.checkpoint.built_cells[cell.cell] = local_cell_of(cell);
    }
    return save_drain_local_checkpoint(run.dir, epoch.checkpoint);
  };
  if (run.calibration)
    hooks.spilled = [&](uint32_t cell, const superfile::vector::SpilledCellRows& rows) {
      return run.calibration->score_cell(cell, rows);
    };
  auto built = build_shards_from_spills(*run.hidden, run.dir, std::move(sources), run.w, hooks);
  for (uint32_t c : epoch.spent_cells) {
    std::error_code ec;
    std::filesystem::remove(cell_subsection_path(run.dir, c), ec);
    std::filesystem::remove(cell_ids_path(run.dir, c), ec);
  }
  epoch.spent_cells.clear();
  KORVEL_TRY(epoch.pending->await());
  return built;
}

// Every shard number that holds a cell of the epoch is uploaded and recorded once, and
// no more shards exist than workers: a commit short of one would lose its rows.
Result<void, BuildError> check_shard_counts(const DrainRun& run, size_t produced) {
  if (produced > run.w)
    return unexpected(BuildError::store(fmt::format("drain produced {} packed shards for {} workers", produced, run.w)));
  std::set<uint32_t> expected;
  for (const auto& [c, _] : run.added) expected.insert(static_cast<uint32_t>(c % run.w));
  if (run.remote.entries.size() != expected.size())
    return unexpected(BuildError::store(fmt::format("drain has {} completed shards but expected {}",
                                                    run.remote.entries.size(), expected.size())));
  return {};
}
}  // namespace korvel::supertable::drain::detail
