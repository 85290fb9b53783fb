/*
 * Collects the storage keys that snapshots reference, so that the sweep can treat every other key
 * as a possible orphan. build_live_set gathers what a snapshot names in memory; add_snapshot
 * widens that with lazy parts, pending uploads and term-index slices read from storage, and
 * live_set runs it over the current and the pinned snapshots into one shared set. A read that
 * fails ends the whole build, since a set with a gap would make live objects look deletable.
 */
#include "supertable/gc/live_set.h"

#include <numeric>

#include "supertable/manifest/pointer_file.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/slow_vector_state/slow_vector_state.h"
#include "supertable/superseded/superseded.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::gc {

namespace {
namespace ti = manifest::term_index;
using manifest::ManifestSnapshot;

// Both keys go in without asking storage whether the objects exist; a key with no object behind it
// protects nothing and does no harm here.
void add_superfiles(LiveSet& set, const manifest::EntryList& entries) {
  for (const auto& e : entries) {
    set.keys.insert(e->storage_path());
    set.keys.insert(wal::sidecar_key(e->superfile_id));
  }
}

bool flat_list_complete(const ManifestSnapshot& s) {
  const auto& m = s.manifest();
  if (!m || m->slow_vector_state_uri) return true;
  // Each part records how many superfiles it holds, so parts of 3 and 4 need a flat list of 7. A
  // shorter list means that some parts are not loaded yet.
  const uint64_t listed = std::accumulate(m->parts.begin(), m->parts.end(), uint64_t{0},
                                          [](uint64_t n, const auto& p) { return n + p.n_superfiles; });
  return s.superfile_list().superfiles.size() == listed;
}

// Adds everything one snapshot references, loading what its lazy parts and indirect
// objects hold. `complete` drops to false when the snapshot cannot say which data
// objects it may still publish.
Result<void, GcError> add_snapshot(LiveSet& set, const ManifestSnapshot& s, const options::SupertableOptions& opts) {
  // Built apart from `set` because its completeness flag concerns this snapshot alone: a false
  // value is made good by loading the parts below and must not reach the shared flag.
  LiveSet own = build_live_set(s);
  set.keys.merge(own.keys);
  if (!own.superfiles_complete) {
    auto all = s.get_all_superfiles_loaded();
    if (!all) return unexpected(object_error(manifest::manifest_list_key(s.version()), all.error().to_string()));
    add_superfiles(set, *all);
  }
  const auto& m = s.manifest();
  if (!m) return {};
  const auto& storage = opts.storage;
  if (m->slow_vector_state_uri) {
    if (!m->slow_vector_state_content_hash) {
      // Without its hash the state cannot be verified, so its pending uploads are unknown.
      set.superfiles_complete = false;
    } else {
      const auto legacy = opts.legacy_names();
      auto state = slow_vector_state::load_full_state(*storage, *m->slow_vector_state_uri,
                                                      *m->slow_vector_state_content_hash, &legacy);
      if (!state) return unexpected(object_error(*m->slow_vector_state_uri, state.error().to_string()));
      if (state->pending) add_superfiles(set, state->pending->entries);
    }
  }
  if (m->term_index) {
    auto slices = term_index_slices(storage, *m->term_index);
    if (!slices) return unexpected(std::move(slices).error());
    for (auto& k : *slices) set.keys.insert(std::move(k));
  }
  return {};
}
}  // namespace

GcError object_error(std::string key, std::string cause) {
  return GcError::storage(error::to_lower(storage::StorageError::permanent(std::move(key), std::move(cause))));
}

LiveSet build_live_set(const ManifestSnapshot& snapshot) {
  LiveSet set;
  set.manifest_id = snapshot.version();
  set.keys.insert(std::string(manifest::kPointerKey));
  set.keys.insert(manifest::manifest_list_key(snapshot.version()));
  for (auto k : superseded::list_refs(snapshot)) set.keys.emplace(k);
  // A recorded state is live even when its hash is missing (list_refs leaves it out).
  if (const auto& m = snapshot.manifest(); m && m->slow_vector_state_uri) set.keys.insert(*m->slow_vector_state_uri);
  set.superfiles_complete = flat_list_complete(snapshot);
  add_superfiles(set, snapshot.superfile_list().superfiles);
  return set;
}

Result<LiveSet, GcError> live_set(const table::SupertableInner& table) {
  const manifest::SnapshotPtr current = table.current();
  LiveSet set;
  // Pinned snapshots add keys but never change this id, which the sweep compares with list
  // document ids to recognise commits in flight.
  set.manifest_id = current->version();
  KORVEL_TRY(add_snapshot(set, *current, *table.options()));
  for (const auto& pinned : table.pinned_snapshots()) KORVEL_TRY(add_snapshot(set, *pinned, *table.options()));
  return set;
}

Result<std::vector<std::string>, GcError> term_index_slices(const std::shared_ptr<storage::StorageProvider>& storage,
                                                           const manifest::list::RoutingRef& root) {
  auto loaded = ti::load_root(storage, ti::RootRef{root.uri, root.content_hash});
  if (!loaded) return unexpected(object_error(root.uri, loaded.error().to_string()));
  std::vector<std::string> out;
  // Segments may share a slice; the repeated key stays in this vector and collapses once
  // add_snapshot puts it in the set.
  for (const auto& seg : loaded->segments)
    for (const auto& s : seg.slices) out.push_back(ti::object_key("slice", s.hash));
  return out;
}

}  // namespace korvel::supertable::gc
