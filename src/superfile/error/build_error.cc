/*
 * Turns a BuildError into display text, a variant name or the wider KorvelError. The text comes
 * from one template per kind, filled from the payload, or from the wrapped error for Io and
 * Footer, which keep their details outside the payload. The conversion renders that text first and
 * then picks the category, looking at the storage error behind the failure before it looks at the
 * kind. The template table is found by position, so a new kind needs its template at the same
 * place as in the enum, as well as a name in kind_name and a decision in to_korvel.
 */
#include "superfile/error/build_error.h"

#include <fmt/format.h>

#include "utils/kind_formats.h"

#include "supertable/schema/schema_error.h"

namespace korvel::superfile::error {

// The pointer refers into this error or the footer error it holds and owns nothing, so it must not
// be used after the BuildError is destroyed or assigned to.
const storage::StorageError* BuildError::storage_cause() const {
  // An Io error made by io_from_storage has this set; one made by from_io or io_other leaves it
  // empty and, having no footer either, yields null.
  if (storage) return &*storage;
  if (footer) return footer->storage_cause();
  return nullptr;
}

namespace {

// The templates in kind order; the arguments are the payload's fields in declaration
// order, texts shown quoted except where a template says otherwise.
constexpr ::korvel::error::KindFormats<BuildError::Kind, 24> kFormats({
    "user column name {} contains reserved \\x1F separator",                             // ReservedSeparatorInColumnName
    "user column name {} starts with reserved prefix 'krv.'",                             // ReservedPrefixInColumnName
    "duplicate column name {}",                                                           // DuplicateColumnName
    "FTS column {} has invalid type {}",                                                  // FtsColumnTypeInvalid
    "FTS column {}: document exceeds the u32::MAX token-position limit of the positional index",  // PositionOverflow
    "io error during build: {}",                                                          // Io
    "schema is missing the declared id_column {}",                                        // MissingIdColumn
    "id_column {} must be Decimal128(38, 0); found {}",                                   // IdColumnWrongType
    "id column mismatch: self={} other={}",                                               // IdColumnMismatch
    "FTS column {} must be LargeUtf8; found {}",                                          // FtsColumnMustBeLargeUtf8
    "fts schema mismatch {}",                                                             // FTSSchemaMismatch
    "logical name {} duplicated across fts_columns and vector_columns",                   // DuplicateLogicalName
    "schema mismatch: self={} other={}",                                                  // SchemaMismatch
    "vector index {} declares dim={}; must be in [16, 4096]",                             // VectorDimOutOfRange
    "vector index {}: rerank codec {} is not supported; supported codecs are sq8_residual, sq8_fixed_residual, "
    "sq16, sq16_adaptive",                                                                // VectorRerankCodecUnimplemented
    "vector index {0}: query/added vector dim {2} does not match declared dim {1}",       // VectorDimMismatch
    "vector schema mismatch {}",                                                          // VectorSchemaMismatch
    "vectors could not be read",                                                          // VectorReadError
    "vectors slice has {1} entries but {0} vector indexes are declared",                  // VectorCountMismatch
    "row arrow_values has {1} entries but schema has {0} columns",                        // WrongRowShape
    "RecordBatch schema does not match builder schema\n  batch: {}\n  builder: {}",      // BatchSchemaMismatch
    "RecordBatch could not be read",                                                      // BatchReadError
    "FTS column {} not found in schema",                                                  // FtsColumnMissing
    "parquet/arrow error during build: {}",                                               // Footer
});

}  // namespace

// Arguments go in by position and some templates reorder them. vector_dim_mismatch("v", 128, 64)
// passes column, 128, 64, and its template prints index 2 before index 1: dim 64 does not match
// declared dim 128. The Counts templates do the same, so expected 2 and actual 3 read as 3 entries
// against 2 declared. Keep the argument order here and the indexes in the templates in step.
std::string BuildError::to_string() const {
  // Io and Footer must be handled before the visit: their payload stays None, so the visit would
  // supply no argument for the one placeholder in their templates.
  if (kind == Kind::Io) return kFormats.format(kind, io.message);
  // A Footer error whose footer field is empty still prints its prefix, followed by nothing.
  if (kind == Kind::Footer) return kFormats.format(kind, footer ? footer->to_string() : std::string());
  // The payload's type, not the kind, selects the arguments. A kind paired with a different
  // payload type than the enum lists would therefore be given the wrong arguments for its
  // template, which is why the factories set both together through make.
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // The if constexpr chain compiles each call just for the payload type that has those
        // fields; with plain ifs, p.column would fail to compile for None. The last else takes
        // Counts, so a new payload type needs its own branch ahead of it.
        if constexpr (std::is_same_v<P, None>) return kFormats.format(kind);
        else if constexpr (std::is_same_v<P, Column>) return kFormats.format(kind, quoted(p.column));
        else if constexpr (std::is_same_v<P, Description>) return kFormats.format(kind, quoted(p.text));
        else if constexpr (std::is_same_v<P, ColumnType>) return kFormats.format(kind, quoted(p.column), quoted(p.type));
        else if constexpr (std::is_same_v<P, Mismatch>) {
          // The batch and builder schemas are shown as they print, one per line.
          if (kind == Kind::BatchSchemaMismatch) return kFormats.format(kind, p.mine, p.other);
          // Reached by IdColumnMismatch and SchemaMismatch, whose two sides sit within one line of
          // text.
          return kFormats.format(kind, quoted(p.mine), quoted(p.other));
        } else if constexpr (std::is_same_v<P, ColumnDim>) return kFormats.format(kind, quoted(p.column), p.dim);
        else if constexpr (std::is_same_v<P, ColumnCodec>) return kFormats.format(kind, quoted(p.column), quoted(p.codec));
        else if constexpr (std::is_same_v<P, DimMismatch>)
          return kFormats.format(kind, quoted(p.column), p.expected, p.actual);
        else return kFormats.format(kind, p.expected, p.actual);
      },
      payload);
}

// The returned views point at string literals, so they stay valid for the whole program. The
// switch has no default, which lets a compiler warn when an enumerator is added without a name.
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
  // Reached when k holds a value that matches no enumerator; the name is then empty.
  return "";
}

}  // namespace korvel::superfile::error

namespace korvel::error {

KorvelError to_korvel(const superfile::error::BuildError& e) {
  using K = superfile::error::BuildError::Kind;
  // Rendered once up front because each return below moves it into its result; exactly one of them
  // runs.
  std::string msg = e.to_string();
  // Must come before the switch: an Io or Footer error caused by a refused permission would
  // otherwise match the back-end cases and lose that distinction.
  if (const auto* s = e.storage_cause(); s && s->is(storage::StorageError::Kind::PermissionDenied))
    return KorvelError::permission_denied(std::move(msg));
  switch (e.kind) {
    case K::VectorRerankCodecUnimplemented: return KorvelError::unsupported(std::move(msg));
    case K::VectorReadError:
    case K::BatchReadError:
    case K::Io:
    case K::Footer: return KorvelError::backend(std::move(msg));
    // Takes each kind not listed above, for instance PositionOverflow and VectorCountMismatch. A
    // new kind lands here without any complaint from the compiler, so one that is not a schema
    // problem needs its own case.
    default: return to_korvel(supertable::schema::SchemaError::invalid(std::move(msg)));
  }
}

}  // namespace korvel::error
