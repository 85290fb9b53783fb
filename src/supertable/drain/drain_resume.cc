#include "supertable/drain/drain_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "storage/storage_provider.h"
#include "supertable/drain/maintenance_slot.h"
#include "supertable/manifest/options_hash.h"
#include "supertable/writer/reclaim.h"
#include "utils/log.h"
#include "supertable/drain/log_target.h"

namespace korvel::supertable::drain::detail {

namespace {

// Why a stored plan cannot be resumed, or its batches rebuilt from the user table.
// The plan's own width cuts its cells into shards, whatever this process's width is.
Result<std::vector<DrainBatch>, std::string> validate_remote_plan(const DrainRemoteCheckpoint& c,
                                                                  const manifest::EntryList& all,
                                                                  const std::string& options_hash, uint64_t limit,
                                                                  size_t drained_sources, bool splice) {
  const uint64_t w = c.shard_count;
  if (w == 0 || w > std::numeric_limits<uint32_t>::max())
    return unexpected(fmt::format("drain checkpoint shard count {} is out of range", w));
  if (c.options_hash != options_hash)
    return unexpected(fmt::format("drain checkpoint options hash {} != current {}", c.options_hash, options_hash));
  if (drained_sources != 0) return unexpected(std::string("drain checkpoint source versions are only partially committed"));
  std::map<std::string, manifest::EntryPtr> by_id;
  for (const auto& e : all) by_id.emplace(e->superfile_id.to_string(), e);
  manifest::EntryList mapped;
  for (const auto& s : c.sources) {
    auto it = by_id.find(s.superfile_id);
    if (it == by_id.end())
      return unexpected(fmt::format("drain checkpoint source {} is missing from the user manifest", s.superfile_id));
    if (it->second->uri.to_string() != s.uri || it->second->birth_version != s.birth_version)
      return unexpected(fmt::format("drain checkpoint source {} no longer matches the user manifest", s.superfile_id));
    mapped.push_back(it->second);
  }
  auto batches = make_drain_batches(std::move(mapped), limit);
  if (batch_layout(batches) != c.batch_layout)
    return unexpected(std::string("drain checkpoint batch layout differs from current configuration"));
  if (drain_epoch_id(options_hash, c.sources, c.batch_layout, w, splice) != c.epoch_id)
    return unexpected(std::string("drain checkpoint epoch hash is invalid"));
  return batches;
}

// Takes the shards the stored plan uploaded: each once, under its own number, its
// object still in storage, its cell counts agreeing with the others'.
Result<void, std::string> take_completed_shards(DrainRun& run, const DrainRemoteState& state) {
  const auto& storage = run.hidden->options()->storage;
  for (const auto& s : state.checkpoint.completed_shards) {
    if (!run.completed.insert(s.shard_id).second) return unexpected(fmt::format("drain checkpoint repeats shard {}", s.shard_id));
    auto it = std::find_if(state.entries.begin(), state.entries.end(),
                           [&](const auto& e) { return e->superfile_id.to_string() == s.superfile_id; });
    if (it == state.entries.end())
      return unexpected(fmt::format("drain checkpoint shard {} entry {} is missing", s.shard_id, s.superfile_id));
    const auto& hint = (*it)->partition_hint;
    if (hint != static_cast<int64_t>(s.shard_id))
      return unexpected(fmt::format("drain checkpoint shard {} entry has partition hint {}", s.shard_id,
                                    hint ? fmt::format("Some({})", *hint) : std::string("None")));
    if (auto h = storage->head((*it)->storage_path()); !h)
      return unexpected(fmt::format("drain checkpoint shard {} object is unavailable: {}", s.shard_id, h.error().to_string()));
    for (const auto& [cell, n] : s.cell_counts) {
      // A cell belongs to shard cell mod W: anywhere else its rows would be skipped.
      if (cell % run.w != s.shard_id)
        return unexpected(fmt::format("drain checkpoint shard {} lists cell {} of another shard", s.shard_id, cell));
      auto [at, fresh] = run.added.emplace(cell, n);
      if (!fresh && at->second != n)
        return unexpected(fmt::format("drain checkpoint cell {} count {} != local count {}", cell, n, at->second));
    }
  }
  return {};
}

size_t drained_sources(const DrainRemoteCheckpoint& c, const DrainedVersionRanges& drained) {
  return static_cast<size_t>(std::count_if(c.sources.begin(), c.sources.end(),
                                           [&](const auto& s) { return in_ranges(drained, s.birth_version); }));
}

// A plan every source of which is drained: its epoch was committed and only the clearing
// after the commit did not happen. Its scratch directory and checkpoint go.
Result<void, BuildError> clear_stale_plan(const std::shared_ptr<table::SupertableInner>& hidden,
                                          const DrainRemoteCheckpoint& c, const std::filesystem::path& scratch_root) {
  remove_drain_scratch(drain_scratch_dir(scratch_root, maintenance_location(*hidden->options()->storage), c.epoch_id));
  KORVEL_TRY(clear_drain_checkpoint(hidden));
  writer::schedule_background_storage_reclaim(hidden);
  return {};
}

}  // namespace


// With nothing left to drain: clears a stored plan whose sources are all drained, so its
// shards are not pinned and carried by every commit after it. True when it did.
Result<bool, BuildError> clear_plan_if_stale(const std::shared_ptr<table::SupertableInner>& hidden,
                                             const DrainedVersionRanges& drained,
                                             const std::filesystem::path& scratch_root) {
  std::optional<DrainRemoteState> found;
  KORVEL_TRY_ASSIGN(found, load_drain_remote_checkpoint(*hidden));
  if (!found || drained_sources(found->checkpoint, drained) != found->checkpoint.sources.size()) return false;
  KORVEL_TRY(clear_stale_plan(hidden, found->checkpoint, scratch_root));
  return true;
}

// Resumes the plan of the remote checkpoint when it still holds, with the writer width
// it was made with; false when there is none to resume. One whose sources are all drained is cleared; one that cannot be
// resumed (the tables or the configuration changed, a shard is gone) is set aside with
// a warning so it never blocks draining: its shards were never committed.
Result<bool, BuildError> resume_remote_plan(DrainRun& run, const manifest::EntryList& all,
                                            const std::string& options_hash, uint64_t limit,
                                            const std::filesystem::path& scratch_root) {
  std::optional<DrainRemoteState> found;
  KORVEL_TRY_ASSIGN(found, load_drain_remote_checkpoint(*run.hidden));
  if (!found) return false;
  const auto& c = found->checkpoint;
  const size_t drained = drained_sources(c, run.drained);
  if (drained == c.sources.size()) {
    KORVEL_TRY(clear_stale_plan(run.hidden, c, scratch_root));
    return false;
  }
  auto batches = validate_remote_plan(c, all, options_hash, limit, drained, run.splice);
  const size_t configured_w = run.w;
  if (batches) run.w = c.shard_count;
  Result<void, std::string> taken = batches ? take_completed_shards(run, *found) : Result<void, std::string>{};
  if (!batches || !taken) {
    log::warn(kTarget, "drain checkpoint cannot be resumed; a new plan replaces it",
              {{"reason", batches ? taken.error() : batches.error()}});
    run.w = configured_w;
    run.completed.clear();
    run.added.clear();
    return false;
  }
  run.batches = std::move(*batches);
  run.sources.clear();
  for (const auto& b : run.batches) run.sources.insert(run.sources.end(), b.superfiles.begin(), b.superfiles.end());
  run.epoch_id = c.epoch_id;
  run.remote = std::move(*found);
  return true;
}

// Plans a new epoch over `sources` (drain order) and saves its remote checkpoint before
// any work.
Result<void, BuildError> start_remote_plan(DrainRun& run, manifest::EntryList sources, const std::string& options_hash,
                                           uint64_t limit) {
  std::vector<DrainCheckpointSource> recs;
  for (const auto& e : sources) recs.push_back(drain_checkpoint_source(*e));
  run.sources = sources;
  run.batches = make_drain_batches(std::move(sources), limit);
  auto layout = batch_layout(run.batches);
  run.epoch_id = drain_epoch_id(options_hash, recs, layout, run.w, run.splice);
  run.remote = DrainRemoteState{
      DrainRemoteCheckpoint{kDrainCheckpointSchema, run.epoch_id, options_hash, std::move(recs), std::move(layout), run.w, {}},
      {}};
  return save_drain_remote_checkpoint(run.hidden, run.remote);
}

Result<std::string, BuildError> user_options_hash(const table::SupertableInner& user,
                                                  const manifest::ManifestSnapshot& snapshot) {
  auto h = manifest::options_hash::compute_options_hash(*user.options(), snapshot.get_partition_strategy());
  if (!h) return unexpected(BuildError::store("drain options hash: " + h.error()));
  return h->to_hex();
}

// The settings that decide which cell a row goes to, beside the table's options hash in
// the plan: a plan resumed under other ones would skip rows its uploaded shards do not
// hold (or store again rows they do). Graph assignment counts only where it applies (a
// cosine grid of 64 cells or more): elsewhere both settings place rows alike, and such
// plans keep the plain options hash whichever is set.
std::string placement_tag(const DrainRun& run) {
  std::string tag;
  if (std::isfinite(run.replica_factor) && run.replica_factor > 1.0f) {
    uint32_t bits;
    std::memcpy(&bits, &run.replica_factor, sizeof bits);
    tag += fmt::format("+replicas:{:08x}", bits);
  }
  if (graph_assignment(run.graph_assign, run.column.metric, run.choice.grid.n_cent())) tag += "+graph";
  if (run.assign_skip) tag += "+assign-skip";
  return tag;
}
}  // namespace korvel::supertable::drain::detail
