/*
 * Finds where target rows live and which rows still match a predicate. resolve_all narrows the
 * sorted targets to a superfile's id range, opens the file if any remain and collects row numbers.
 * live_matches scans ids by predicate, places them through resolve_all on the same snapshot, and
 * then drops those whose copies are all deleted according to sidecars read from the store. A
 * failure ends the call with an error, so callers never act on a partial answer.
 */
#include "supertable/mutations/target_resolution.h"

#include <fmt/format.h>

#include <algorithm>

#include "superfile/reader/superfile_reader.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/wal/state_doc.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

namespace {
std::string load_text(const manifest::ManifestLoadError& e) { return fmt::format("loading the superfile list: {}", e.to_string()); }
}  // namespace

// The ends are taken as given, so the label describes a true range only when the ids are sorted.
std::string id_window_label(std::span<const StableId> ids) {
  if (ids.empty()) return "<empty batch>";
  if (ids.size() == 1) return wal::state_doc::id_to_hex(ids.front());
  return fmt::format("{}..{} ({} targets)", wal::state_doc::id_to_hex(ids.front()), wal::state_doc::id_to_hex(ids.back()),
                     ids.size());
}

Result<std::set<manifest::SuperfileId>, TombstonePhaseError> listed_superfile_ids(
    const manifest::ManifestSnapshot& snapshot) {
  auto all = snapshot.get_all_superfiles_loaded();
  if (!all) return unexpected(TombstonePhaseError::id_scan("<listing>", load_text(all.error())));
  std::set<manifest::SuperfileId> out;
  for (const auto& e : *all) out.insert(e->superfile_id);
  return out;
}

Result<ResolutionMap, TombstonePhaseError> resolve_all(const table::SupertableInner& handle,
                                                       const manifest::ManifestSnapshot& snapshot,
                                                       std::span<const StableId> ids) {
  std::vector<StableId> targets(ids.begin(), ids.end());
  // The binary searches below need ascending ids, and removing repeats keeps a placement from
  // being listed twice for one id.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  ResolutionMap map;
  if (targets.empty()) return map;
  auto all = snapshot.get_all_superfiles_loaded();
  if (!all) return unexpected(TombstonePhaseError::id_scan(id_window_label(targets), load_text(all.error())));
  const auto& opts = handle.options();
  const query::fanout::OpenTiers tiers{opts->reader_cache, opts->disk_cache, opts->storage};
  for (const auto& entry : *all) {
    // With targets 5, 9 and 20, a superfile covering 6 to 9 gives the window {9}. One covering 10
    // to 15 puts both bounds at 20, so the window is empty and the file is not opened.
    auto lo = std::lower_bound(targets.begin(), targets.end(), entry->id_min);
    auto hi = std::upper_bound(targets.begin(), targets.end(), entry->id_max);
    // Also guards the dereference of `lo` below, which may be the end iterator when all targets
    // lie under the range.
    if (lo >= hi) continue;
    const std::span<const StableId> window(&*lo, static_cast<size_t>(hi - lo));
    const std::string sid = entry->superfile_id.to_string();
    auto reader = query::fanout::open_compaction_input(tiers, *entry);
    // Skipping a superfile that cannot be opened would make its rows look absent, and the
    // tombstone phase treats an absent target as not found or taken by another mutation.
    if (!reader)
      return unexpected(TombstonePhaseError::id_scan(
          id_window_label(window), fmt::format("open superfile {}: {}", sid, reader.error().to_string())));
    auto found = (*reader)->id_lookup_many(window);
    if (!found)
      return unexpected(TombstonePhaseError::id_scan(
          id_window_label(window), fmt::format("id_lookup in superfile {}: {}", sid, found.error().to_string())));
    for (const auto& [id, row] : *found) map[id].push_back(RowPlacement{entry->superfile_id, row});
  }
  return map;
}

Result<std::vector<StableId>, TombstonePhaseError> live_matches(const std::shared_ptr<table::SupertableInner>& handle,
                                                              const wal::WalStore& store, std::string_view predicate,
                                                              const std::set<StableId>& exclude) {
  // One snapshot serves both the scan and the placement, so row numbers refer to the same listing
  // even if the handle moves on meanwhile.
  const auto snapshot = handle->current();
  const table::SupertableReader reader(snapshot, handle, handle->tombstone_cache());
  auto scanned = query::sql::scan_ids_matching(reader, predicate);
  if (!scanned) return unexpected(TombstonePhaseError::id_scan("<re-resolve>", scanned.error().to_string()));
  std::vector<StableId> ids;
  for (auto id : *scanned)
    if (!exclude.contains(id)) ids.push_back(id);
  ResolutionMap placed;
  KORVEL_TRY_ASSIGN(placed, resolve_all(*handle, *snapshot, ids));
  // Sidecars read during this call, at most one read per superfile. An entry without a value means
  // the superfile has no sidecar, hence no deleted rows.
  std::map<manifest::SuperfileId, std::optional<wal::RowBitmap>> fresh;
  auto deleted = [&](const RowPlacement& p) -> Result<bool, TombstonePhaseError> {
    auto it = fresh.find(p.superfile);
    if (it == fresh.end()) {
      auto read = store.get_tombstones(p.superfile);
      if (!read) return unexpected(TombstonePhaseError::wal_store(std::move(read).error()));
      std::optional<wal::RowBitmap> bits;
      if (*read) bits = std::move((*read)->sidecar.deleted);
      it = fresh.emplace(p.superfile, std::move(bits)).first;
    }
    return it->second && it->second->contains(p.row);
  };
  std::vector<StableId> live;
  // Walking the map gives ascending ids and leaves out those placed nowhere. If id 7 has a deleted
  // copy in one superfile and an undeleted copy in another, `any_live` becomes true and 7 is kept.
  for (const auto& [id, copies] : placed) {
    bool any_live = false;
    for (const auto& c : copies) {
      KORVEL_TRY_ASSIGN(bool gone, deleted(c));
      any_live = any_live || !gone;
    }
    if (any_live) live.push_back(id);
  }
  return live;
}

}  // namespace korvel::supertable::mutations
