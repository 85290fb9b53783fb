// Conforming incoming Arrow batches to a table schema. Nothing is cast or widened here:
// a column the table has must arrive with exactly the table's type; unknown columns are
// accepted and become schema additions when the rows are committed (union_schema).
// All operations are pure; accepted columns are shared by reference, never copied.
#pragma once
#include <arrow/type_fwd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supertable/schema/schema_error.h"
#include "supertable/schema/table_schema.h"
#include "utils/result.h"

namespace korvel::supertable::schema::resolve {

// One column a batch introduces.
struct AddColumn {
  std::string name;
  std::optional<FieldIndex> index;              // requested through "korvel:index"
  DataTypePtr data_type;                        // as carried by the batch
  std::map<std::string, std::string> metadata;  // all the batch field's metadata
};

// A batch conformed to the table's column order, and the columns it introduces.
struct ResolvedBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<AddColumn> additions;
};

// Checks one batch against the schema: the table's columns first (schema order; absent
// nullable ones as nulls), then the new columns in batch order.
Result<ResolvedBatch, SchemaError> resolve_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                 const TableSchema& schema,
                                                 const std::string& id_column);
// The next schema with every column the batches introduce; nothing when none does.
Result<std::optional<TableSchema>, SchemaError> union_schema(
    const TableSchema& schema, const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
    const std::string& id_column);
// Reshapes a resolved batch to the target schema; the batch itself when it already
// matches field for field.
Result<std::shared_ptr<arrow::RecordBatch>, SchemaError> try_conform(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::shared_ptr<arrow::Schema>& target);
// The index a new column asks for through "korvel:index".
Result<std::optional<FieldIndex>, SchemaError> requested_index(const arrow::Field& field);

}  // namespace korvel::supertable::schema::resolve
