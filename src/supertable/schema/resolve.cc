/*
 * Fits Arrow batches to a table schema by comparing names and types, never by casting. One step
 * vets a single batch, puts its columns in schema order and reports the unknown ones as additions.
 * Another gathers the unknown columns of several batches and applies them as changes to get the
 * next schema. The last reshapes a batch to a target schema, filling in nulls for columns it does
 * not carry. Failures come back as SchemaError values, and no state is kept between calls.
 */
#include "supertable/schema/resolve.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "supertable/schema/change.h"
#include "supertable/schema/sql_names.h"
#include "utils/ascii.h"

namespace korvel::supertable::schema::resolve {
namespace {

std::map<std::string, std::string> metadata_of(const arrow::Field& f) {
  std::map<std::string, std::string> out;
  if (const auto& md = f.metadata())
    for (int64_t i = 0; i < md->size(); ++i) out[md->key(i)] = md->value(i);
  return out;
}

// Exact type equality, nested fields' names, nullability and metadata included.
bool exact_type(const arrow::DataType& a, const arrow::DataType& b) {
  return a.Equals(b, /*check_metadata=*/true);
}

// Signals failure with a null pointer and drops Arrow's status, so callers must test the result;
// they turn null into an invalid_type error naming the column.
std::shared_ptr<arrow::Array> nulls(const DataTypePtr& type, int64_t rows) {
  auto r = arrow::MakeArrayOfNull(type, rows);
  return r.ok() ? *r : nullptr;
}

}  // namespace

// A missing key is a success holding an empty optional, while a key that is present but unusable
// is an error, so a bad request refuses the column instead of leaving it unindexed.
Result<std::optional<FieldIndex>, SchemaError> requested_index(const arrow::Field& field) {
  const auto& md = field.metadata();
  int i = md ? md->FindKey(std::string(kIndexKey)) : -1;
  if (i < 0) return std::optional<FieldIndex>{};
  // With exceptions off, nlohmann::json returns a discarded value for bad input, so the second
  // parse below runs only on failure.
  auto parsed = Json::parse(md->value(i), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    // Parse again with exceptions to obtain the parser's explanation.
    std::string reason = "invalid JSON";
    try {
      (void)Json::parse(md->value(i));
    } catch (const Json::exception& e) {
      reason = e.what();
    }
    return unexpected(SchemaError::invalid_index(field.name(), reason));
  }
  auto index = index_from_json(parsed);
  if (!index) return unexpected(SchemaError::invalid_index(field.name(), index.error()));
  // Declarations arriving with a batch meet the same checks as those of the schema's
  // other entry points, so that no table gets an index its builds refuse.
  if (const auto* fts = index->fts(); fts && !bm25_params_valid(fts->bm25.k1, fts->bm25.b)) {
    return unexpected(SchemaError::invalid_index(
        field.name(), fmt::format("BM25 k1 must be finite and > 0, b must be finite and in [0, 1]; "
                                  "got k1={}, b={}",
                                  fts->bm25.k1, fts->bm25.b)));
  }
  return std::optional<FieldIndex>(std::move(*index));
}

Result<ResolvedBatch, SchemaError> resolve_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                 const TableSchema& schema,
                                                 const std::string& id_column) {
  const auto& bs = *batch->schema();
  // The id column's name is reserved: if it is `_id`, a field `_id` is reported as taken and `_ID`
  // as a case collision.
  for (const auto& f : bs.fields())
    if (f->name() == id_column) return unexpected(SchemaError::name_taken(id_column));
    else if (utils::ascii_iequals(f->name(), id_column))
      return unexpected(SchemaError::invalid(case_collision_text(f->name(), id_column)));

  arrow::FieldVector out_fields;
  arrow::ArrayVector out_columns;
  const int64_t rows = batch->num_rows();
  for (const FieldDef& fd : schema.fields) {
    int idx = bs.GetFieldIndex(fd.name);
    if (idx < 0) {
      // GetFieldIndex gives -1 for duplicates too; take the first match by hand.
      for (int i = 0; i < bs.num_fields(); ++i)
        if (bs.field(i)->name() == fd.name) {
          idx = i;
          break;
        }
    }
    if (idx >= 0) {
      const auto& col = batch->column(idx);
      if (!exact_type(*col->type(), *fd.data_type))
        return unexpected(SchemaError::type_mismatch(fd.name, fd.data_type, col->type()));
      // This looks at the data, not at the batch field's nullable flag, so a column declared
      // nullable still passes when it holds no null.
      if (!fd.nullable && col->null_count() != 0)
        return unexpected(SchemaError::null_in_non_nullable(fd.name));
      out_columns.push_back(col);
    } else {
      if (!fd.nullable) return unexpected(SchemaError::missing_column(fd.name));
      auto n = nulls(fd.data_type, rows);
      if (!n) return unexpected(SchemaError::invalid_type(fd.name, "no null array of this type"));
      out_columns.push_back(std::move(n));
    }
    // Rebuilt from the schema's definition, so the batch's own nullable flag and field metadata do
    // not carry over.
    out_fields.push_back(arrow::field(fd.name, fd.data_type, fd.nullable));
  }

  std::vector<AddColumn> additions;
  std::vector<std::string> added_names;
  for (int i = 0; i < bs.num_fields(); ++i) {
    const auto& f = bs.field(i);
    if (schema.find(f->name())) continue;
    KORVEL_TRY_ASSIGN(auto index, requested_index(*f));
    additions.push_back(AddColumn{f->name(), std::move(index), f->type(), metadata_of(*f)});
    added_names.push_back(f->name());
    // A new column is nullable whatever the batch declared, since rows stored without it can only
    // read as null.
    out_fields.push_back(arrow::field(f->name(), f->type(), true, f->metadata()));
    out_columns.push_back(batch->column(i));
  }
  // Both sides are widened to 64 bits so that the sum cannot wrap. Reaching the cap is allowed:
  // with max_fields 10 and 8 fields, two additions pass (10 < 10 is false) and three fail (10 <
  // 11).
  if (static_cast<uint64_t>(schema.max_fields) <
      static_cast<uint64_t>(schema.fields.size()) + additions.size()) {
    return unexpected(SchemaError::field_cap_exceeded(std::move(added_names), schema.max_fields,
                                                      static_cast<uint32_t>(schema.fields.size())));
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(std::move(out_fields)), rows, std::move(out_columns));
  return ResolvedBatch{std::move(out), std::move(additions)};
}

Result<std::optional<TableSchema>, SchemaError> union_schema(
    const TableSchema& schema, const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
    const std::string& id_column) {
  std::vector<AddColumn> collected;
  for (const auto& batch : batches) {
    for (const auto& f : batch->schema()->fields()) {
      // Unlike in resolve_batch, the id column is passed over rather than refused, so batches that
      // already carry it are accepted here.
      if (f->name() == id_column) continue;
      if (const FieldDef* fd = schema.find(f->name())) {
        if (!exact_type(*f->type(), *fd->data_type))
          return unexpected(SchemaError::type_mismatch(fd->name, fd->data_type, f->type()));
        continue;
      }
      auto it = std::find_if(collected.begin(), collected.end(),
                             [&](const AddColumn& a) { return a.name == f->name(); });
      // The first batch to bring a name settles its type, index and metadata. If `price` arrives
      // as float64 and later as int64, the call fails with float64 as the expected type; if the
      // types agree, the later index request is not read.
      if (it != collected.end()) {
        if (!exact_type(*f->type(), *it->data_type))
          return unexpected(SchemaError::type_mismatch(it->name, it->data_type, f->type()));
        continue;
      }
      KORVEL_TRY_ASSIGN(auto index, requested_index(*f));
      collected.push_back(AddColumn{f->name(), std::move(index), f->type(), metadata_of(*f)});
    }
  }
  if (collected.empty()) return std::optional<TableSchema>{};
  std::vector<change::SchemaChange> changes;
  for (auto& a : collected)
    changes.push_back(change::SchemaChange::add(a.name, a.index, a.data_type, a.metadata, true));
  KORVEL_TRY_ASSIGN(auto next, change::apply(schema, changes));
  return std::optional<TableSchema>(std::move(next));
}

Result<std::shared_ptr<arrow::RecordBatch>, SchemaError> try_conform(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::shared_ptr<arrow::Schema>& target) {
  const auto& bs = *batch->schema();
  // The counts must match first, because the loop uses the batch's positions to index the target.
  // Order, names, types, nullability and field metadata must then all agree.
  if (bs.num_fields() == target->num_fields()) {
    bool same = true;
    for (int i = 0; i < bs.num_fields() && same; ++i)
      same = bs.field(i)->Equals(*target->field(i), /*check_metadata=*/true);
    if (same) return batch;
  }
  const int64_t rows = batch->num_rows();
  arrow::ArrayVector cols;
  // Columns are looked up by name and the first match wins; batch columns the target lacks are
  // left out.
  for (const auto& tf : target->fields()) {
    std::shared_ptr<arrow::Array> col;
    for (int i = 0; i < bs.num_fields(); ++i)
      if (bs.field(i)->name() == tf->name()) {
        col = batch->column(i);
        break;
      }
    if (!col) {
      col = nulls(tf->type(), rows);
      if (!col) return unexpected(SchemaError::invalid_type(tf->name(), "no null array of this type"));
    }
    // This covers null-filled columns too: a missing non-nullable int64 column fails if the batch
    // has rows, but passes for an empty batch, whose null count is 0.
    if (!tf->nullable() && col->null_count() != 0)
      return unexpected(SchemaError::null_in_non_nullable(tf->name()));
    // Metadata is ignored here, so this test is looser than exact_type.
    if (!col->type()->Equals(*tf->type()))
      return unexpected(SchemaError::invalid(
          "invariant: every column is the batch's or a null array of the batch's row count"));
    cols.push_back(std::move(col));
  }
  // RecordBatch::Make does not validate its input, so the checks above are what keep the columns
  // in line with the target.
  return arrow::RecordBatch::Make(target, rows, std::move(cols));
}

}  // namespace korvel::supertable::schema::resolve
