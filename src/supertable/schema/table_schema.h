// TableSchema: a table's live fields, each with a stable 32-bit FieldId that is never
// reused, its Arrow type, nullability, optional index declaration, field metadata and an
// optional pending type conversion; persisted as the JSON "schema document". Schemas are
// immutable values: a change returns a new schema with schema_id one higher (change.h).
// From a schema derive the user, scalar and stored Arrow schemas (field ids stamped in
// "PARQUET:field_id"). All operations are pure and thread-safe; readers return the first
// failure as a message text that the caller wraps in its own error.
#pragma once
#include <arrow/type_fwd.h>
#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "supertable/schema/index_enums.h"
#include "utils/result.h"

namespace korvel::supertable::schema {

struct FtsConfig;
struct VectorConfig;

using Json = nlohmann::json;
using DataTypePtr = std::shared_ptr<arrow::DataType>;

// Arrow field metadata keys used with tables.
inline constexpr std::string_view kFieldIdKey = "PARQUET:field_id";
inline constexpr std::string_view kIndexKey = "korvel:index";
inline constexpr std::string_view kPhysicalKey = "korvel:physical";
// The reserved birth-version column of superfiles.
inline constexpr std::string_view kBirthVersionColumn = "__korvel_birth_version";

// The stable id of a table column: 0 the id column, 4294967295 the birth-version
// column, user fields from 1.
struct FieldId {
  uint32_t value = 0;

  static constexpr uint32_t kIdColumn = 0;
  static constexpr uint32_t kBirthVersion = 0xFFFFFFFFu;

  auto operator<=>(const FieldId&) const = default;
  // "FieldId(17)", for diagnostics.
  std::string debug_string() const;
  // The key of a term in the table-wide term index: decimal id, 0x1F, the term bytes.
  static std::string term_key(FieldId id, std::string_view term);
};

// The index declaration of a field.
struct FieldIndex {
  struct Fts {
    Stopwords stopwords = Stopwords::None;
    Stemmer stemmer = Stemmer::None;
    bool positions = false;
    bool stored = true;
    Bm25Params bm25;
    bool operator==(const Fts&) const = default;
  };
  struct Vector {
    Metric metric = Metric::Cosine;
    RerankCodec rerank_codec = RerankCodec::Sq16;
    uint64_t rot_seed = kDefaultRotSeed;
    bool operator==(const Vector&) const = default;
  };
  std::variant<Fts, Vector> value;

  bool is_fts() const { return std::holds_alternative<Fts>(value); }
  bool is_vector() const { return std::holds_alternative<Vector>(value); }
  const Fts* fts() const { return std::get_if<Fts>(&value); }
  const Vector* vector() const { return std::get_if<Vector>(&value); }
  // Same kind and every setting equal (floats compared as numbers).
  bool operator==(const FieldIndex&) const = default;
};

// One live field.
struct FieldDef {
  FieldId id;                                   // stable id, >= 1
  std::string name;                             // column name
  DataTypePtr data_type;                        // current type
  bool nullable = true;                         // admits nulls
  std::optional<FieldIndex> index;              // index declaration
  std::map<std::string, std::string> metadata;  // declared field metadata, key-ordered
  DataTypePtr converting_from;                  // set while a type change is pending

  bool operator==(const FieldDef& o) const;
};

struct TableSchema {
  std::vector<FieldDef> fields;     // live fields in schema (column) order
  std::vector<uint32_t> tombstoned;  // ids of dropped fields, in drop order
  uint32_t last_field_id = 0;       // highest id ever assigned
  uint32_t schema_id = 1;           // version, raised by one per applied change list
  uint32_t max_fields = kDefaultMaxFields;
  uint32_t max_depth = kDefaultMaxDepth;

  static constexpr uint32_t kDefaultMaxFields = 10000;
  static constexpr uint32_t kDefaultMaxDepth = 20;

  // Reads the schema document.
  static Result<TableSchema, std::string> from_json(const Json& document);
  // Writes the schema document (keys in byte order).
  Json to_json() const;
  // The first schema of a new table: field p gets id p + 1; declared full-text and vector
  // columns get their index.
  static TableSchema from_options(const arrow::Schema& user_schema,
                                  const std::vector<FtsConfig>& fts,
                                  const std::vector<VectorConfig>& vectors);

  // The live field with this id or name, else null.
  const FieldDef* find(FieldId id) const;
  const FieldDef* find(std::string_view name) const;

  // The columns callers see: no id column, no field ids.
  std::shared_ptr<arrow::Schema> user_schema() const;
  // The id field, then every field that is not a vector column, ids stamped.
  std::shared_ptr<arrow::Schema> scalar_schema(std::string_view id_column) const;
  // The id field, then every field without index or with a stored full-text index.
  std::shared_ptr<arrow::Schema> stored_schema(std::string_view id_column) const;
  // Stamps the id column with 0 and each field named like a live field with its id.
  std::shared_ptr<arrow::Schema> stamp_field_ids(const arrow::Schema& schema,
                                                 std::string_view id_column) const;
  // The id column's field: Decimal128(38, 0), not nullable, no metadata.
  static std::shared_ptr<arrow::Field> id_field(std::string_view name);

  bool operator==(const TableSchema&) const = default;
};

// Resolves column names of superfiles written before columns carried field ids.
struct LegacyNames {
  std::string id_column;
  std::shared_ptr<const TableSchema> schema;

  // id column -> 0, birth-version column -> 4294967295, a live field's name -> its id.
  std::optional<FieldId> resolve(std::string_view name) const;
};

// The field id recorded in "PARQUET:field_id", if present and a decimal u32.
std::optional<FieldId> field_id_of(const arrow::Field& field);
// A copy of the field with "PARQUET:field_id" set to the id.
std::shared_ptr<arrow::Field> with_field_id(const arrow::Field& field, FieldId id);
// The batch with "PARQUET:field_id" removed from its top-level fields; the very same
// batch when none carries it.
std::shared_ptr<arrow::RecordBatch> strip_field_ids(const std::shared_ptr<arrow::RecordBatch>& b);
// The id's decimal text.
std::string wire_key(FieldId id);
// A stored key: with legacy names a column name, otherwise a decimal u32.
std::optional<FieldId> parse_wire_key(std::string_view key, const LegacyNames* legacy);
// A decimal u32: optional leading "+", then digits only.
std::optional<uint32_t> parse_u32(std::string_view text);

// The per-field and per-index halves of the document reader and writer.
Result<FieldDef, std::string> field_from_json(const Json& value);
Json field_to_json(const FieldDef& field);
Result<FieldIndex, std::string> index_from_json(const Json& value);
Json index_to_json(const FieldIndex& index);

}  // namespace korvel::supertable::schema
