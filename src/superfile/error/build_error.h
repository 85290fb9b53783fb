// BuildError: every failure of building one superfile, from the checks made when a
// builder is created through intake, index writing and finishing. Code outside the
// superfile layer receives it converted into KorvelError (to_korvel below).
#pragma once
#include "utils/quoted.h"
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "utils/korvel_error.h"
#include "storage/storage_error.h"
#include "superfile/format/footer/footer_error.h"
#include "utils/io_error.h"

namespace korvel::superfile::error {

// The kind says what failed; the payload holds the kind's named fields; an I/O or footer
// failure keeps the error it wraps (and the storage error behind it) as its cause.
struct BuildError {
  enum class Kind {
    ReservedSeparatorInColumnName,   // Column
    ReservedPrefixInColumnName,      // Column
    DuplicateColumnName,             // Column
    FtsColumnTypeInvalid,            // ColumnType: the actual type
    PositionOverflow,                // Column
    Io,                              // io
    MissingIdColumn,                 // Column
    IdColumnWrongType,               // ColumnType: the type found
    IdColumnMismatch,                // Mismatch: this build's, the other's
    FtsColumnMustBeLargeUtf8,        // ColumnType: the actual type
    FTSSchemaMismatch,               // Description
    DuplicateLogicalName,            // Column
    SchemaMismatch,                  // Mismatch: mine, the other's
    VectorDimOutOfRange,             // ColumnDim
    VectorRerankCodecUnimplemented,  // ColumnCodec
    VectorDimMismatch,               // DimMismatch
    VectorSchemaMismatch,            // Description
    VectorReadError,                 //
    VectorCountMismatch,             // Counts
    WrongRowShape,                   // Counts
    BatchSchemaMismatch,             // Mismatch: the batch's, the builder's
    BatchReadError,                  //
    FtsColumnMissing,                // Column
    Footer,                          // footer
  };
  struct None {};
  struct Column {
    std::string column;
  };
  struct Description {
    std::string text;
  };
  struct ColumnType {
    std::string column, type;
  };
  struct Mismatch {
    std::string mine, other;
  };
  struct ColumnDim {
    std::string column;
    size_t dim = 0;
  };
  struct ColumnCodec {
    std::string column, codec;  // the codec's fixed name
  };
  struct DimMismatch {
    std::string column;
    size_t expected = 0, actual = 0;
  };
  struct Counts {
    size_t expected = 0, actual = 0;
  };
  using Payload = std::variant<None, Column, Description, ColumnType, Mismatch, ColumnDim, ColumnCodec, DimMismatch,
                               Counts>;

  Kind kind = Kind::Io;
  Payload payload{};
  utils::IoError io;   // the wrapped I/O error of Io
  std::optional<storage::StorageError> storage{};     // the storage error behind an Io error
  std::optional<format::footer::FooterError> footer{};  // the wrapped error of Footer

  [[gnu::cold]] static BuildError position_overflow(std::string column) {
    return make(Kind::PositionOverflow, Column{std::move(column)});
  }
  [[gnu::cold]] static BuildError fts_column_type_invalid(std::string column, std::string actual) {
    return make(Kind::FtsColumnTypeInvalid, ColumnType{std::move(column), std::move(actual)});
  }
  [[gnu::cold]] static BuildError missing_id_column(std::string n) { return make(Kind::MissingIdColumn, Column{std::move(n)}); }
  [[gnu::cold]] static BuildError id_column_wrong_type(std::string n, std::string found) {
    return make(Kind::IdColumnWrongType, ColumnType{std::move(n), std::move(found)});
  }
  [[gnu::cold]] static BuildError id_column_mismatch(std::string mine, std::string other) {
    return make(Kind::IdColumnMismatch, Mismatch{std::move(mine), std::move(other)});
  }
  [[gnu::cold]] static BuildError fts_column_must_be_large_utf8(std::string column, std::string actual) {
    return make(Kind::FtsColumnMustBeLargeUtf8, ColumnType{std::move(column), std::move(actual)});
  }
  [[gnu::cold]] static BuildError fts_schema_mismatch(std::string d) {
    return make(Kind::FTSSchemaMismatch, Description{std::move(d)});
  }
  [[gnu::cold]] static BuildError duplicate_column_name(std::string n) {
    return make(Kind::DuplicateColumnName, Column{std::move(n)});
  }
  [[gnu::cold]] static BuildError duplicate_logical_name(std::string n) {
    return make(Kind::DuplicateLogicalName, Column{std::move(n)});
  }
  [[gnu::cold]] static BuildError reserved_separator_in_column_name(std::string n) {
    return make(Kind::ReservedSeparatorInColumnName, Column{std::move(n)});
  }
  [[gnu::cold]] static BuildError schema_mismatch(std::string mine, std::string other) {
    return make(Kind::SchemaMismatch, Mismatch{std::move(mine), std::move(other)});
  }
  [[gnu::cold]] static BuildError reserved_prefix_in_column_name(std::string n) {
    return make(Kind::ReservedPrefixInColumnName, Column{std::move(n)});
  }
  [[gnu::cold]] static BuildError vector_dim_out_of_range(std::string column, size_t dim) {
    return make(Kind::VectorDimOutOfRange, ColumnDim{std::move(column), dim});
  }
  // `codec` is the codec's fixed name.
  [[gnu::cold]] static BuildError vector_rerank_codec_unimplemented(std::string column, std::string codec) {
    return make(Kind::VectorRerankCodecUnimplemented, ColumnCodec{std::move(column), std::move(codec)});
  }
  [[gnu::cold]] static BuildError vector_dim_mismatch(std::string column, size_t expected, size_t actual) {
    return make(Kind::VectorDimMismatch, DimMismatch{std::move(column), expected, actual});
  }
  [[gnu::cold]] static BuildError vector_schema_mismatch(std::string d) {
    return make(Kind::VectorSchemaMismatch, Description{std::move(d)});
  }
  [[gnu::cold]] static BuildError vector_read_error() { return make(Kind::VectorReadError); }
  [[gnu::cold]] static BuildError vector_count_mismatch(size_t expected, size_t actual) {
    return make(Kind::VectorCountMismatch, Counts{expected, actual});
  }
  [[gnu::cold]] static BuildError batch_schema_mismatch(std::string batch, std::string builder) {
    return make(Kind::BatchSchemaMismatch, Mismatch{std::move(batch), std::move(builder)});
  }
  [[gnu::cold]] static BuildError batch_read_error() { return make(Kind::BatchReadError); }
  [[gnu::cold]] static BuildError fts_column_missing(std::string n) {
    return make(Kind::FtsColumnMissing, Column{std::move(n)});
  }
  [[gnu::cold]] static BuildError from_io(utils::IoError e) {
    BuildError b = make(Kind::Io);
    b.io = std::move(e);
    return b;
  }
  [[gnu::cold]] static BuildError io_error(utils::IoError e) { return from_io(std::move(e)); }
  // An I/O error of the kind other with the given message.
  [[gnu::cold]] static BuildError io_other(std::string message) {
    return from_io(utils::IoError::other(std::move(message)));
  }
  // An I/O failure that wraps a storage error (kept as the cause).
  [[gnu::cold]] static BuildError io_from_storage(storage::StorageError e) {
    BuildError b = io_other(e.to_string());
    b.storage = std::move(e);
    return b;
  }
  [[gnu::cold]] static BuildError from_footer(format::footer::FooterError e) {
    BuildError b = make(Kind::Footer);
    b.footer.emplace(std::move(e));
    return b;
  }
  // A programming fault as a value ("invariant: ..."), an I/O error of the kind other
  // so it reaches the caller as a back-end failure.
  [[gnu::cold]] static BuildError invariant(std::string_view what) {
    return io_other("invariant: " + std::string(what));
  }

  // The storage error found by walking the cause chain (Io's wrapped error, Footer's
  // wrapped error and its cause), else null.
  const storage::StorageError* storage_cause() const;
  // The display text of the variant.
  std::string to_string() const;

 private:
  [[gnu::cold]] static BuildError make(Kind k, Payload p = None{}) {
    BuildError e;
    e.kind = k;
    e.payload = std::move(p);
    return e;
  }
};

// The variant's name ("MissingIdColumn", ...).
std::string_view kind_name(BuildError::Kind k);

using utils::quoted;

}  // namespace korvel::superfile::error

namespace korvel::error {
// A storage PermissionDenied anywhere on the cause chain -> PermissionDenied;
// VectorRerankCodecUnimplemented -> Unsupported; VectorReadError, BatchReadError, Io,
// Footer -> Backend; everything else -> Schema with SchemaError::Invalid. The message is
// always the build error's display text.
KorvelError to_korvel(const superfile::error::BuildError& e);
}  // namespace korvel::error
