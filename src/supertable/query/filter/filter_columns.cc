/*
 * Copies the full-text column names out of a snapshot, which must not be null, and leaves
 * analyzers and field ids to be looked up on demand.
 */
#include "supertable/query/filter/filter_columns.h"

#include "supertable/manifest/manifest_snapshot.h"

namespace korvel::supertable::query::filter {

FilterColumns FilterColumns::from_snapshot(std::shared_ptr<const manifest::ManifestSnapshot> snapshot) {
  FilterColumns c;
  for (const auto& f : snapshot->fts_configs()) c.fts_columns.insert(f.name);
  // Capturing the shared pointer keeps the snapshot alive for as long as a lookup exists.
  c.analyzer = [snapshot](std::string_view column) { return snapshot->try_fts_tokenizer_for(column); };
  c.field_id = [snapshot](std::string_view column) { return snapshot->field_id(column); };
  return c;
}

}  // namespace korvel::supertable::query::filter
