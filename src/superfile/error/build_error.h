// BuildError: every failure of building one superfile, from the checks made when a
// builder is created through intake, index writing and finishing. Code outside the
// superfile layer receives it converted into KorvelError (to_korvel below).
#pragma once
#include "utils/quoted.h"
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "utils/korvel_error.h"
#include "storage/storage_error.h"
#include "superfile/format/footer/footer_error.h"
#include "utils/io_error.h"

namespace korvel::superfile::error {

// An aggregate so that index writers can raise their variants as
// BuildError{Kind::X, name, detail, io}; every other field then keeps its default.
struct BuildError {
  enum class Kind {
    ReservedSeparatorInColumnName,   // name
    ReservedPrefixInColumnName,      // name
    DuplicateColumnName,             // name
    FtsColumnTypeInvalid,            // name: column, detail: actual type
    PositionOverflow,                // name: column
    Io,                              // io
    MissingIdColumn,                 // name
    IdColumnWrongType,               // name, detail: type found
    IdColumnMismatch,                // name: this build's, detail: the other's
    FtsColumnMustBeLargeUtf8,        // name: column, detail: actual
    FTSSchemaMismatch,               // name: description
    DuplicateLogicalName,            // name
    SchemaMismatch,                  // name: mine, detail: other
    VectorDimOutOfRange,             // name: column, count1: dim
    VectorRerankCodecUnimplemented,  // name: column, detail: codec
    VectorDimMismatch,               // name: column, count1: expected, count2: actual
    VectorSchemaMismatch,            // name: description
    VectorReadError,                 //
    VectorCountMismatch,             // count1: expected, count2: actual
    WrongRowShape,                   // count1: expected, count2: actual
    BatchSchemaMismatch,             // name: batch, detail: builder
    BatchReadError,                  //
    FtsColumnMissing,                // name
    Footer,                          // footer
  };

  Kind kind = Kind::Io;
  std::string name;    // the first text field of the variant
  std::string detail;  // the second text field
  utils::IoError io;   // the wrapped I/O error of Io
  size_t count1 = 0;   // dim; expected
  size_t count2 = 0;   // actual
  std::optional<storage::StorageError> storage{};     // the storage error behind an Io error
  std::optional<format::footer::FooterError> footer{};  // the wrapped error of Footer

  [[gnu::cold]] static BuildError missing_id_column(std::string n) { return make(Kind::MissingIdColumn, std::move(n)); }
  [[gnu::cold]] static BuildError id_column_wrong_type(std::string n, std::string found) {
    return make(Kind::IdColumnWrongType, std::move(n), std::move(found));
  }
  [[gnu::cold]] static BuildError id_column_mismatch(std::string mine, std::string other) {
    return make(Kind::IdColumnMismatch, std::move(mine), std::move(other));
  }
  [[gnu::cold]] static BuildError fts_column_must_be_large_utf8(std::string column, std::string actual) {
    return make(Kind::FtsColumnMustBeLargeUtf8, std::move(column), std::move(actual));
  }
  [[gnu::cold]] static BuildError fts_schema_mismatch(std::string d) {
    return make(Kind::FTSSchemaMismatch, std::move(d));
  }
  [[gnu::cold]] static BuildError duplicate_column_name(std::string n) {
    return make(Kind::DuplicateColumnName, std::move(n));
  }
  [[gnu::cold]] static BuildError duplicate_logical_name(std::string n) {
    return make(Kind::DuplicateLogicalName, std::move(n));
  }
  [[gnu::cold]] static BuildError reserved_separator_in_column_name(std::string n) {
    return make(Kind::ReservedSeparatorInColumnName, std::move(n));
  }
  [[gnu::cold]] static BuildError schema_mismatch(std::string mine, std::string other) {
    return make(Kind::SchemaMismatch, std::move(mine), std::move(other));
  }
  [[gnu::cold]] static BuildError reserved_prefix_in_column_name(std::string n) {
    return make(Kind::ReservedPrefixInColumnName, std::move(n));
  }
  [[gnu::cold]] static BuildError vector_dim_out_of_range(std::string column, size_t dim) {
    BuildError e = make(Kind::VectorDimOutOfRange, std::move(column));
    e.count1 = dim;
    return e;
  }
  // `codec` is the codec's fixed name.
  [[gnu::cold]] static BuildError vector_rerank_codec_unimplemented(std::string column, std::string codec) {
    return make(Kind::VectorRerankCodecUnimplemented, std::move(column), std::move(codec));
  }
  [[gnu::cold]] static BuildError vector_dim_mismatch(std::string column, size_t expected, size_t actual) {
    BuildError e = make(Kind::VectorDimMismatch, std::move(column));
    e.count1 = expected;
    e.count2 = actual;
    return e;
  }
  [[gnu::cold]] static BuildError vector_schema_mismatch(std::string d) {
    return make(Kind::VectorSchemaMismatch, std::move(d));
  }
  [[gnu::cold]] static BuildError vector_read_error() { return make(Kind::VectorReadError); }
  [[gnu::cold]] static BuildError vector_count_mismatch(size_t expected, size_t actual) {
    BuildError e = make(Kind::VectorCountMismatch);
    e.count1 = expected;
    e.count2 = actual;
    return e;
  }
  [[gnu::cold]] static BuildError batch_schema_mismatch(std::string batch, std::string builder) {
    return make(Kind::BatchSchemaMismatch, std::move(batch), std::move(builder));
  }
  [[gnu::cold]] static BuildError batch_read_error() { return make(Kind::BatchReadError); }
  [[gnu::cold]] static BuildError fts_column_missing(std::string n) {
    return make(Kind::FtsColumnMissing, std::move(n));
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
  [[gnu::cold]] static BuildError make(Kind k, std::string a = {}, std::string b = {}) {
    BuildError e;
    e.kind = k;
    e.name = std::move(a);
    e.detail = std::move(b);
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
