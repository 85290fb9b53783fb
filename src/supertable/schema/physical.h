// PhysicalSchema records what one superfile physically holds: its Parquet body columns,
// the full-text columns kept only in its full-text region and the vector columns of its
// vector region. The manifest keeps it, in an Arrow IPC form, with every superfile
// entry. FileSchemaMap lines those columns up with the current table schema by field
// id, so renamed, added, dropped and retyped columns are found (or known absent).
//
// IPC form: an Arrow IPC stream holding only a schema message, one field per column in
// column order: the column name and type, nullable, metadata "PARQUET:field_id" (the
// id in decimal, when known) and "korvel:physical" ("fts" for index-only full-text
// columns, "vector" for vector columns, absent for body columns); no schema metadata.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/schema/table_schema.h"
#include "utils/result.h"

namespace korvel::supertable::schema {

enum class PhysicalKind { Stored, FtsIndexOnly, Vector };

struct PhysicalColumn {
  std::string name;            // as the superfile records it
  std::optional<FieldId> id;   // none when unrecorded and unresolved
  DataTypePtr data_type;       // the type the superfile holds
  PhysicalKind kind = PhysicalKind::Stored;

  bool operator==(const PhysicalColumn& o) const;
};

// The columns an open superfile reader exposes, as PhysicalSchema::of_reader reads them.
struct ReaderColumns {
  struct Fts {
    std::string name;
    std::optional<uint32_t> field_id;
    bool stored = true;
  };
  struct Vector {
    std::string name;
    std::optional<uint32_t> field_id;
    int32_t dim = 0;
  };
  std::shared_ptr<arrow::Schema> body;  // the Parquet body schema
  std::vector<Fts> fts;                 // the full-text region's columns, if any
  std::vector<Vector> vectors;          // the vector region's columns, if any
};

struct PhysicalSchema {
  std::vector<PhysicalColumn> columns;

  // The IPC form (see the header comment).
  std::string to_ipc() const;
  static Result<PhysicalSchema, std::string> from_ipc(std::string_view bytes);
  // Body columns, then index-only full-text columns, then vector columns; ids missing
  // from the file are resolved through legacy names.
  static PhysicalSchema of_reader(const ReaderColumns& reader, const LegacyNames& legacy);

  bool operator==(const PhysicalSchema&) const = default;
};

struct Resolution {
  FieldId id;                              // the table column's id (0: id column)
  std::string name;                        // its current name
  DataTypePtr data_type;                   // its current type
  std::optional<PhysicalColumn> physical;  // the file's column with the same id
};

struct FileSchemaMap {
  std::vector<Resolution> columns;  // the id column, then the live fields in order
  bool identity = false;            // the file's columns already are the table's

  static FileSchemaMap make(const TableSchema& schema, const std::string& id_column,
                            const PhysicalSchema& physical);

  // The resolution of a table field (matched by its "PARQUET:field_id", else by name),
  // or null when the map does not know it.
  const Resolution* resolve(const arrow::Field& field) const;
  // The name under which the file stores the field in its Parquet body; none when the
  // file has no body column for it.
  std::optional<std::string> stored_name(const arrow::Field& field) const;
  // `batch` (columns under the file's own names) brought to `schema`: per field, the
  // file column of the same field id, cast when its stored type differs (a field typed
  // dictionary<index, T> takes the column converted to T, dictionary-encoded), or all
  // nulls when the file lacks it (refused for a non-nullable field with rows).
  Result<std::shared_ptr<arrow::RecordBatch>, std::string> adapt(const arrow::RecordBatch& batch,
                                                                 const std::shared_ptr<arrow::Schema>& schema) const;
};

}  // namespace korvel::supertable::schema
