// adapted_batch: the surviving rows of an input superfile, brought to the build's schema
// for a compaction or repair build.
#include <arrow/api.h>
#include <arrow/compute/api.h>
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
    if (x.name() != y.name() || !x.type()->Equals(*y.type(), false) || x.nullable() != y.nullable()) return false;
  }
  return true;
}

// The resolution of `field` in the map: by field id, or by name for a field without one.
const supertable::schema::Resolution* resolution_of(const supertable::schema::FileSchemaMap& map,
                                                    const arrow::Field& field) {
  const auto id = supertable::schema::field_id_of(field);
  for (const auto& r : map.columns)
    if (id ? r.id.value == id->value : r.name == field.name()) return &r;
  return nullptr;
}

// The batch's columns for `schema` through the map: the file column of the same field
// id (cast when its stored type differs), or all nulls when the file lacks the field or
// keeps it outside its body. A body column the map names but the batch lacks is an
// error: filling it with nulls would let a compaction silently drop its data.
Result<std::shared_ptr<arrow::RecordBatch>, std::string> through_map(const arrow::RecordBatch& batch,
                                                                      const supertable::schema::FileSchemaMap& map,
                                                                      const std::shared_ptr<arrow::Schema>& schema) {
  if (auto st = arrow::compute::Initialize(); !st.ok()) return unexpected(st.ToString());
  std::vector<std::shared_ptr<arrow::Array>> cols;
  for (const auto& field : schema->fields()) {
    const auto* res = resolution_of(map, *field);
    std::shared_ptr<arrow::Array> col;
    if (res && res->physical && res->physical->kind == supertable::schema::PhysicalKind::Stored) {
      col = batch.GetColumnByName(res->physical->name);
      if (!col)
        return unexpected(fmt::format("file column `{}` was not read for table column `{}`",
                                      res->physical->name, field->name()));
    }
    if (!col) {
      auto nulls = arrow::MakeArrayOfNull(field->type(), batch.num_rows());
      if (!nulls.ok()) return unexpected(nulls.status().ToString());
      if (!field->nullable() && batch.num_rows() > 0)
        return unexpected(fmt::format("the file has no column for non-nullable field {}", field->name()));
      col = *nulls;
    } else if (!col->type()->Equals(*field->type())) {
      auto cast = arrow::compute::Cast(*col, field->type());
      if (!cast.ok()) return unexpected(cast.status().ToString());
      col = *cast;
    }
    cols.push_back(std::move(col));
  }
  auto out = arrow::RecordBatch::Make(schema, batch.num_rows(), std::move(cols));
  if (auto st = out->Validate(); !st.ok()) return unexpected(st.ToString());
  return out;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>, BuildError> adapted_batch(
    const reader::SuperfileReader& reader, const std::shared_ptr<const ::Roaring>& deleted,
    const supertable::schema::FileSchemaMap* map, const BuilderOptions& options) {
  if (reader.id_column() != options.id_column)
    return unexpected(BuildError::id_column_mismatch(options.id_column, reader.id_column()));
  auto batch = reader.get_record_batch(deleted);
  if (!batch) return unexpected(BuildError::batch_read_error());
  const auto& schema = options.schema;
  auto adapt = [&]() -> Result<std::shared_ptr<arrow::RecordBatch>, BuildError> {
    auto r = through_map(**batch, *map, schema);
    if (!r)
      return unexpected(BuildError::schema_mismatch(schema->ToString(),
                                                    fmt::format("{} ({})", (*batch)->schema()->ToString(), r.error())));
    return *r;
  };
  if (map && !map->identity) return adapt();
  if (same_fields(*(*batch)->schema(), *schema)) return *batch;
  if (map) return adapt();
  return unexpected(BuildError::schema_mismatch(schema->ToString(), (*batch)->schema()->ToString()));
}

}  // namespace korvel::superfile::builder
