#include "supertable/writer/commit_list_metadata.h"

// The term-index headers name ::korvel::utils unqualified: they come before the handle's.
#include "supertable/writer/commit_loop.h"
#include "supertable/table/supertable.h"
#include "utils/int128.h"

namespace korvel::supertable::writer {

using error::BuildError;
using error::CommitError;
using manifest::ManifestSnapshot;

bool CommitListMetadata::empty() const {
  return !partition_strategy && !global_vector_index && !drained_ranges && !deleted_user_ids_added &&
         !superseded_cells && !split_checks &&
         std::holds_alternative<std::monostate>(slow_vector_state_graphs) && !schema;
}

Result<void, CommitError> CommitListMetadata::check_schema(const ManifestSnapshot& snapshot) const {
  auto current = snapshot.table_schema();
  const uint32_t current_id = current ? current->schema_id : 0;
  if (expected_schema_id && *expected_schema_id != current_id)
    return unexpected(CommitError::schema_moved(*expected_schema_id, current_id));
  // A grid trained by this commit never replaces one another writer recorded first: the
  // commit is rebuilt (as after a schema move) against the recorded grid.
  if (global_vector_index) {
    auto recorded = snapshot.get_global_vector_index();
    if (recorded && !(*recorded == *global_vector_index))
      return unexpected(CommitError::schema_moved(current_id, current_id));
  }
  if (schema && !snapshot.superfile_list().superfiles.empty()) {
    for (const auto& f : schema->fields) {
      if (f.nullable) continue;
      const schema::FieldDef* old = current ? current->find(f.id) : nullptr;
      if (!old || old->nullable)
        return unexpected(CommitError::build(BuildError::schema(schema::SchemaError::not_empty(f.name))));
    }
  }
  return {};
}

ManifestSnapshot CommitListMetadata::apply(const ManifestSnapshot& snapshot) const {
  ManifestSnapshot s = snapshot.with_drained_ranges(snapshot.get_drained_ranges());
  if (partition_strategy) s = s.with_partition_strategy(*partition_strategy);
  if (global_vector_index) s = s.with_global_vector_index(*global_vector_index);
  // Ranges are unioned, never replaced: a drain that lands after another keeps the
  // other's ranges even when it planned against an older list.
  if (drained_ranges) {
    auto merged = snapshot.get_drained_ranges();
    for (const auto& [lo, hi] : drained_ranges->intervals()) merged.insert_range(lo, hi);
    s = s.with_drained_ranges(std::move(merged));
  }
  if (deleted_user_ids_added && !deleted_user_ids_added->empty()) {
    // An undecodable list is refused before any attempt reaches here (the callers'
    // guards decode it); it is left alone rather than overwritten.
    if (auto held = hidden_deleted::deleted_user_ids(snapshot)) {
      std::vector<StableId> all(held.value()->begin(), held.value()->end());
      all.insert(all.end(), deleted_user_ids_added->begin(), deleted_user_ids_added->end());
      s = s.with_deleted_user_ids(hidden_deleted::encode_deleted_ids(all), false);
    }
  }
  if (superseded_cells) s = s.with_superseded_cells_added(*superseded_cells);
  if (split_checks) s = s.with_split_checks_added(*split_checks);
  if (std::holds_alternative<ClearGraphs>(slow_vector_state_graphs)) s = s.with_slow_vector_state_graphs(std::nullopt);
  if (auto* ref = std::get_if<manifest::list::RoutingRef>(&slow_vector_state_graphs))
    s = s.with_slow_vector_state_graphs(*ref);
  if (schema) s = s.with_schema(schema);
  return s;
}

BuildError commit_to_build_error(const CommitError& e) {
  if (e.kind() == CommitError::Kind::Build && e.build_error()) return *e.build_error();
  return e.into_build_error();
}

Result<void, BuildError> persist_list_metadata(const std::shared_ptr<table::SupertableInner>& table,
                                               CommitListMetadata metadata, CommitGuard guard) {
  const auto& storage = table->options()->storage;
  if (!storage) {
    auto current = table->current();
    if (guard) {
      if (auto g = guard(*current); !g) return unexpected(commit_to_build_error(g.error()));
    }
    if (auto c = metadata.check_schema(*current); !c) return unexpected(commit_to_build_error(c.error()));
    // with_appended of nothing moves the version on, so the install (monotone on the
    // manifest id) takes it. Without storage the handle's single writer orders these.
    table->install_snapshot(std::make_shared<const ManifestSnapshot>(metadata.apply(*current).with_appended({})));
    return {};
  }
  CommitRequest request;
  request.metadata = std::move(metadata);
  request.guard = std::move(guard);
  auto r = persist_commit(table, std::move(request));
  if (!r) return unexpected(commit_to_build_error(r.error()));
  return {};
}

}  // namespace korvel::supertable::writer
