// BuildError: every failure of building one superfile, from the checks made when a
// builder is created through intake, index writing and finishing. Code outside the
// superfile layer receives it converted into KorvelError (to_korvel below).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "storage/storage_error.h"
#include "superfile/format/footer/footer_error.h"
#include "utils/io_error.h"

namespace korvel::superfile::error {

class BuildError {
 public:
  enum class Kind {
    MissingIdColumn,                 // name
    IdColumnWrongType,               // name, type found
    IdColumnMismatch,                // this build's, the other's
    FtsColumnMustBeLargeUtf8,        // column, actual
    FtsColumnTypeInvalid,            // column, actual
    FTSSchemaMismatch,               // description
    DuplicateColumnName,             // name
    DuplicateLogicalName,            // name
    ReservedSeparatorInColumnName,   // name
    PositionOverflow,                // column
    SchemaMismatch,                  // mine, other
    ReservedPrefixInColumnName,      // name
    VectorDimOutOfRange,             // column, dim
    VectorRerankCodecUnimplemented,  // column, codec
    VectorDimMismatch,               // column, expected, actual
    VectorSchemaMismatch,            // description
    VectorReadError,                 //
    VectorCountMismatch,             // expected, actual
    WrongRowShape,                   // expected, actual
    BatchSchemaMismatch,             // batch, builder
    BatchReadError,                  //
    FtsColumnMissing,                // name
    Io,                              // I/O error
    Footer,                          // FooterError
  };

  static BuildError missing_id_column(std::string name) { return make1(Kind::MissingIdColumn, std::move(name)); }
  static BuildError id_column_wrong_type(std::string name, std::string found) {
    return make2(Kind::IdColumnWrongType, std::move(name), std::move(found));
  }
  static BuildError id_column_mismatch(std::string mine, std::string other) {
    return make2(Kind::IdColumnMismatch, std::move(mine), std::move(other));
  }
  static BuildError fts_column_must_be_large_utf8(std::string column, std::string actual) {
    return make2(Kind::FtsColumnMustBeLargeUtf8, std::move(column), std::move(actual));
  }
  static BuildError fts_column_type_invalid(std::string column, std::string actual) {
    return make2(Kind::FtsColumnTypeInvalid, std::move(column), std::move(actual));
  }
  static BuildError fts_schema_mismatch(std::string d) { return make1(Kind::FTSSchemaMismatch, std::move(d)); }
  static BuildError duplicate_column_name(std::string n) { return make1(Kind::DuplicateColumnName, std::move(n)); }
  static BuildError duplicate_logical_name(std::string n) { return make1(Kind::DuplicateLogicalName, std::move(n)); }
  static BuildError reserved_separator_in_column_name(std::string n) {
    return make1(Kind::ReservedSeparatorInColumnName, std::move(n));
  }
  static BuildError position_overflow(std::string column) { return make1(Kind::PositionOverflow, std::move(column)); }
  static BuildError schema_mismatch(std::string mine, std::string other) {
    return make2(Kind::SchemaMismatch, std::move(mine), std::move(other));
  }
  static BuildError reserved_prefix_in_column_name(std::string n) {
    return make1(Kind::ReservedPrefixInColumnName, std::move(n));
  }
  static BuildError vector_dim_out_of_range(std::string column, size_t dim) {
    BuildError e = make1(Kind::VectorDimOutOfRange, std::move(column));
    e.n1_ = dim;
    return e;
  }
  // `codec` is the codec's fixed name.
  static BuildError vector_rerank_codec_unimplemented(std::string column, std::string codec) {
    return make2(Kind::VectorRerankCodecUnimplemented, std::move(column), std::move(codec));
  }
  static BuildError vector_dim_mismatch(std::string column, size_t expected, size_t actual) {
    BuildError e = make1(Kind::VectorDimMismatch, std::move(column));
    e.n1_ = expected;
    e.n2_ = actual;
    return e;
  }
  static BuildError vector_schema_mismatch(std::string d) { return make1(Kind::VectorSchemaMismatch, std::move(d)); }
  static BuildError vector_read_error() { return BuildError(Kind::VectorReadError); }
  static BuildError vector_count_mismatch(size_t expected, size_t actual) {
    BuildError e(Kind::VectorCountMismatch);
    e.n1_ = expected;
    e.n2_ = actual;
    return e;
  }
  static BuildError wrong_row_shape(size_t expected, size_t actual) {
    BuildError e(Kind::WrongRowShape);
    e.n1_ = expected;
    e.n2_ = actual;
    return e;
  }
  static BuildError batch_schema_mismatch(std::string batch, std::string builder) {
    return make2(Kind::BatchSchemaMismatch, std::move(batch), std::move(builder));
  }
  static BuildError batch_read_error() { return BuildError(Kind::BatchReadError); }
  static BuildError fts_column_missing(std::string n) { return make1(Kind::FtsColumnMissing, std::move(n)); }
  static BuildError io(utils::IoError e) {
    BuildError b(Kind::Io);
    b.io_ = std::move(e);
    return b;
  }
  // An I/O error of the kind other with the given message.
  static BuildError io_other(std::string message) { return io(utils::IoError::other(std::move(message))); }
  // An I/O failure that wraps a storage error (kept as the cause).
  static BuildError io_from_storage(storage::StorageError e) {
    BuildError b = io(utils::IoError::other(e.to_string()));
    b.storage_ = std::move(e);
    return b;
  }
  static BuildError footer(format::footer::FooterError e) {
    BuildError b(Kind::Footer);
    b.footer_.emplace(std::move(e));
    return b;
  }
  // A programming fault as a value ("invariant: ..."), reported as an I/O error of the
  // kind other so it reaches the caller as a back-end failure.
  static BuildError invariant(std::string_view what) { return io_other("invariant: " + std::string(what)); }

  Kind kind() const { return kind_; }
  // The first and second text fields, in the order the variant lists them.
  const std::string& text() const { return s1_; }
  const std::string& text2() const { return s2_; }
  // The first and second count fields (dim; expected, actual).
  size_t count1() const { return n1_; }
  size_t count2() const { return n2_; }
  // The wrapped errors of Io and Footer, else null.
  const utils::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const format::footer::FooterError* footer_error() const { return footer_ ? &*footer_ : nullptr; }
  // The storage error found by walking the cause chain (Io's wrapped error, Footer's
  // wrapped error and its cause), else null.
  const storage::StorageError* storage_cause() const;

  // The display text of the variant.
  std::string to_string() const;

 private:
  explicit BuildError(Kind k) : kind_(k) {}
  static BuildError make1(Kind k, std::string a) {
    BuildError e(k);
    e.s1_ = std::move(a);
    return e;
  }
  static BuildError make2(Kind k, std::string a, std::string b) {
    BuildError e(k);
    e.s1_ = std::move(a);
    e.s2_ = std::move(b);
    return e;
  }
  Kind kind_;
  std::string s1_, s2_;
  size_t n1_ = 0, n2_ = 0;
  std::optional<utils::IoError> io_;
  std::optional<storage::StorageError> storage_;
  std::optional<format::footer::FooterError> footer_;
};

// The variant's name ("MissingIdColumn", ...).
std::string_view kind_name(BuildError::Kind k);

// `text` in its debug form: between double quotes, with backslash, double quote and
// control characters escaped (a newline as \n, other controls as \u{1f}).
std::string quoted(std::string_view text);

}  // namespace korvel::superfile::error

namespace korvel::error {
// A storage PermissionDenied anywhere on the cause chain -> PermissionDenied;
// VectorRerankCodecUnimplemented -> Unsupported; VectorReadError, BatchReadError, Io,
// Footer -> Backend; everything else -> Schema with SchemaError::Invalid. The message is
// always the build error's display text.
KorvelError to_korvel(const superfile::error::BuildError& e);
}  // namespace korvel::error
