#include "superfile/error/build_error.h"

#include <fmt/format.h>

#include "supertable/schema/schema_error.h"

namespace korvel::superfile::error {

const storage::StorageError* BuildError::storage_cause() const {
  if (storage) return &*storage;
  if (footer) return footer->storage_cause();
  return nullptr;
}

std::string BuildError::to_string() const {
  switch (kind) {
    case Kind::MissingIdColumn: return fmt::format("schema is missing the declared id_column {}", quoted(name));
    case Kind::IdColumnWrongType:
      return fmt::format("id_column {} must be Decimal128(38, 0); found {}", quoted(name), quoted(detail));
    case Kind::IdColumnMismatch: return fmt::format("id column mismatch: self={} other={}", quoted(name), quoted(detail));
    case Kind::FtsColumnMustBeLargeUtf8:
      return fmt::format("FTS column {} must be LargeUtf8; found {}", quoted(name), quoted(detail));
    case Kind::FtsColumnTypeInvalid: return fmt::format("FTS column {} has invalid type {}", quoted(name), quoted(detail));
    case Kind::FTSSchemaMismatch: return fmt::format("fts schema mismatch {}", quoted(name));
    case Kind::DuplicateColumnName: return fmt::format("duplicate column name {}", quoted(name));
    case Kind::DuplicateLogicalName:
      return fmt::format("logical name {} duplicated across fts_columns and vector_columns", quoted(name));
    case Kind::ReservedSeparatorInColumnName:
      return fmt::format("user column name {} contains reserved \\x1F separator", quoted(name));
    case Kind::PositionOverflow:
      return fmt::format(
          "FTS column {}: document exceeds the u32::MAX token-position limit of the positional index", quoted(name));
    case Kind::SchemaMismatch: return fmt::format("schema mismatch: self={} other={}", quoted(name), quoted(detail));
    case Kind::ReservedPrefixInColumnName:
      return fmt::format("user column name {} starts with reserved prefix 'krv.'", quoted(name));
    case Kind::VectorDimOutOfRange:
      return fmt::format("vector index {} declares dim={}; must be in [16, 4096]", quoted(name), count1);
    case Kind::VectorRerankCodecUnimplemented:
      return fmt::format(
          "vector index {}: rerank codec {} is not supported; supported codecs are sq8_residual, "
          "sq8_fixed_residual, sq16, sq16_adaptive",
          quoted(name), quoted(detail));
    case Kind::VectorDimMismatch:
      return fmt::format("vector index {}: query/added vector dim {} does not match declared dim {}", quoted(name), count2,
                         count1);
    case Kind::VectorSchemaMismatch: return fmt::format("vector schema mismatch {}", quoted(name));
    case Kind::VectorReadError: return "vectors could not be read";
    case Kind::VectorCountMismatch:
      return fmt::format("vectors slice has {} entries but {} vector indexes are declared", count2, count1);
    case Kind::WrongRowShape: return fmt::format("row arrow_values has {} entries but schema has {} columns", count2, count1);
    case Kind::BatchSchemaMismatch:
      return fmt::format("RecordBatch schema does not match builder schema\n  batch: {}\n  builder: {}", name, detail);
    case Kind::BatchReadError: return "RecordBatch could not be read";
    case Kind::FtsColumnMissing: return fmt::format("FTS column {} not found in schema", quoted(name));
    case Kind::Io: return fmt::format("io error during build: {}", io.message);
    case Kind::Footer:
      return fmt::format("parquet/arrow error during build: {}", footer ? footer->to_string() : std::string());
  }
  return {};
}

std::string_view kind_name(BuildError::Kind k) {
  switch (k) {
    case BuildError::Kind::MissingIdColumn: return "MissingIdColumn";
    case BuildError::Kind::IdColumnWrongType: return "IdColumnWrongType";
    case BuildError::Kind::IdColumnMismatch: return "IdColumnMismatch";
    case BuildError::Kind::FtsColumnMustBeLargeUtf8: return "FtsColumnMustBeLargeUtf8";
    case BuildError::Kind::FtsColumnTypeInvalid: return "FtsColumnTypeInvalid";
    case BuildError::Kind::FTSSchemaMismatch: return "FTSSchemaMismatch";
    case BuildError::Kind::DuplicateColumnName: return "DuplicateColumnName";
    case BuildError::Kind::DuplicateLogicalName: return "DuplicateLogicalName";
    case BuildError::Kind::ReservedSeparatorInColumnName: return "ReservedSeparatorInColumnName";
    case BuildError::Kind::PositionOverflow: return "PositionOverflow";
    case BuildError::Kind::SchemaMismatch: return "SchemaMismatch";
    case BuildError::Kind::ReservedPrefixInColumnName: return "ReservedPrefixInColumnName";
    case BuildError::Kind::VectorDimOutOfRange: return "VectorDimOutOfRange";
    case BuildError::Kind::VectorRerankCodecUnimplemented: return "VectorRerankCodecUnimplemented";
    case BuildError::Kind::VectorDimMismatch: return "VectorDimMismatch";
    case BuildError::Kind::VectorSchemaMismatch: return "VectorSchemaMismatch";
    case BuildError::Kind::VectorReadError: return "VectorReadError";
    case BuildError::Kind::VectorCountMismatch: return "VectorCountMismatch";
    case BuildError::Kind::WrongRowShape: return "WrongRowShape";
    case BuildError::Kind::BatchSchemaMismatch: return "BatchSchemaMismatch";
    case BuildError::Kind::BatchReadError: return "BatchReadError";
    case BuildError::Kind::FtsColumnMissing: return "FtsColumnMissing";
    case BuildError::Kind::Io: return "Io";
    case BuildError::Kind::Footer: return "Footer";
  }
  return "";
}

}  // namespace korvel::superfile::error

namespace korvel::error {

KorvelError to_korvel(const superfile::error::BuildError& e) {
  using K = superfile::error::BuildError::Kind;
  std::string msg = e.to_string();
  if (const auto* s = e.storage_cause(); s && s->is(storage::StorageError::Kind::PermissionDenied))
    return KorvelError::permission_denied(std::move(msg));
  switch (e.kind) {
    case K::VectorRerankCodecUnimplemented: return KorvelError::unsupported(std::move(msg));
    case K::VectorReadError:
    case K::BatchReadError:
    case K::Io:
    case K::Footer: return KorvelError::backend(std::move(msg));
    default: return to_korvel(supertable::schema::SchemaError::invalid(std::move(msg)));
  }
}

}  // namespace korvel::error
