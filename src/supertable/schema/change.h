// Schema changes: a schema never changes in place. A list of SchemaChange values is
// applied all or nothing by apply(), returning a new schema with schema_id one higher.
// Changes come from schema patches (a user's JSON restating, adding, renaming, retyping
// or dropping fields and setting the caps; merge() derives the changes a patch implies)
// and from the new columns of incoming batches (resolve.h). Type changes are either
// free widenings that old files can serve as they are, or conversions that mark the
// field as converting until compaction has rewritten every row.
#pragma once
#include <arrow/type_fwd.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "supertable/schema/schema_error.h"
#include "supertable/schema/table_schema.h"
#include "utils/result.h"

namespace korvel::supertable::schema::change {

// Highest admitted caps.
inline constexpr uint32_t kMaxFieldsLimit = 100000;
inline constexpr uint32_t kMaxDepthLimit = 100;

// One entry of a schema patch.
struct FieldPatch {
  std::string name;                 // required
  std::optional<uint32_t> id;       // addresses the live field with this id
  DataTypePtr type;                 // null: the entry states no type
  std::optional<FieldIndex> index;  // must restate the field's index exactly
  std::optional<bool> nullable;
  bool dropped = false;
};

// A user's schema patch document, read.
struct SchemaPatch {
  std::vector<FieldPatch> fields;  // in document order
  std::optional<uint32_t> max_fields;
  std::optional<uint32_t> max_depth;

  // Reads a patch document; the first failure is a plain message.
  static Result<SchemaPatch, std::string> from_json(const Json& value);
};

Result<FieldPatch, std::string> field_patch_from_json(const Json& value);

// One change of a table schema.
struct SchemaChange {
  enum class Kind {
    Add,
    Drop,
    Rename,
    Widen,
    Convert,
    MakeRequired,
    MakeNullable,
    SetMaxFields,
    SetMaxDepth,
  };
  Kind kind;
  std::string name;                             // Add, Rename (the new name)
  std::optional<FieldIndex> index;              // Add
  DataTypePtr data_type;                        // Add, Widen, Convert
  std::map<std::string, std::string> metadata;  // Add
  bool nullable = true;                         // Add
  FieldId field_id;                             // Drop .. MakeNullable
  uint32_t value = 0;                           // SetMaxFields, SetMaxDepth

  static SchemaChange add(std::string name, std::optional<FieldIndex> index, DataTypePtr type,
                          std::map<std::string, std::string> metadata, bool nullable);
  static SchemaChange drop(FieldId id);
  static SchemaChange rename(std::string name, FieldId id);
  static SchemaChange widen(DataTypePtr type, FieldId id);
  static SchemaChange convert(DataTypePtr type, FieldId id);
  static SchemaChange make_required(FieldId id);
  static SchemaChange make_nullable(FieldId id);
  static SchemaChange set_max_fields(uint32_t v);
  static SchemaChange set_max_depth(uint32_t v);

  bool operator==(const SchemaChange& o) const;
};

// What merge() needs to know about the table besides its schema.
struct MergeContext {
  std::string id_column = "_id";
  std::optional<std::string> vector_index_column;  // backs the global vector index
  bool table_is_empty = true;
};

enum class TypeChange { Free, Convert };

// The changes a patch implies against the schema; empty when it restates the schema.
Result<std::vector<SchemaChange>, SchemaError> merge(const TableSchema& schema,
                                                     const SchemaPatch& patch,
                                                     const MergeContext& context);
// Applies the changes in order; the first failure leaves nothing applied.
Result<TableSchema, SchemaError> apply(const TableSchema& schema,
                                       const std::vector<SchemaChange>& changes);
// Free for the widenings old files can serve as they are; convert otherwise.
TypeChange classify_type_change(const arrow::DataType& from, const arrow::DataType& to);
// Refuses types a column cannot be built with (non-positive widths and list sizes).
Result<void, SchemaError> check_type_buildable(const std::string& column, const arrow::DataType& t);
// Refuses index declarations the column's type cannot carry.
Result<void, SchemaError> check_index_fits(const std::string& column, const FieldIndex& index,
                                           const arrow::DataType& t);
// Clears the converting mark of these fields; nothing when none had one.
std::optional<TableSchema> with_conversions_cleared(const TableSchema& schema,
                                                    const std::vector<uint32_t>& ids);

}  // namespace korvel::supertable::schema::change
