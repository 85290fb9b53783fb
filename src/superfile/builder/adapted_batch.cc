// adapted_batch: the surviving rows of an input superfile, brought to the build's schema
// for a compaction or repair build.
#include <arrow/api.h>
#include <fmt/format.h>
#include <roaring/roaring.hh>

#include "superfile/builder/superfile_builder.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/schema/physical.h"
#include "supertable/schema/table_schema.h"

namespace korvel::superfile::builder {

using error::BuildError;

namespace {

// Field by field: same name, type and nullability (field metadata is not compared).
bool same_fields(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const auto& x = *a.field(i);
    const auto& y = *b.field(i);
    // Fields are compared by position, so the same columns in another order do not match; the
    // false argument leaves metadata inside nested types out as well.
    if (x.name() != y.name() || !x.type()->Equals(*y.type(), false) || x.nullable() != y.nullable()) return false;
  }
  return true;
}

}  // namespace

// The map may be null, in which case the file's own fields must already match the build's or the
// call fails.
Result<std::shared_ptr<arrow::RecordBatch>, BuildError> adapted_batch(
    const reader::SuperfileReader& reader, const std::shared_ptr<const ::Roaring>& deleted,
    const supertable::schema::FileSchemaMap* map, const BuilderOptions& options) {
  if (reader.id_column() != options.id_column)
    return unexpected(BuildError::id_column_mismatch(options.id_column, reader.id_column()));
  // Callers pair the result with vectors and row counts by position, so dropping the deleted rows
  // must keep the others in file order.
  auto batch = reader.get_record_batch(deleted);
  if (!batch) return unexpected(BuildError::batch_read_error());
  const auto& schema = options.schema;
  // Dereferences the map, so it is called only where the map is known to be set.
  auto adapt = [&]() -> Result<std::shared_ptr<arrow::RecordBatch>, BuildError> {
    auto r = map->adapt(**batch, schema);
    if (!r)
      return unexpected(BuildError::schema_mismatch(schema->ToString(),
                                                    fmt::format("{} ({})", (*batch)->schema()->ToString(), r.error())));
    return *r;
  };
  // A map that is not the identity is applied before the fields are compared, so matching names
  // and types cannot bypass it.
  if (map && !map->identity) return adapt();
  // The batch keeps its own schema object here, so its metadata can still differ from the build
  // schema's.
  if (same_fields(*(*batch)->schema(), *schema)) return *batch;
  if (map) return adapt();
  return unexpected(BuildError::schema_mismatch(schema->ToString(), (*batch)->schema()->ToString()));
}

}  // namespace korvel::superfile::builder
