// BuildError: the failures of building a superfile that the full-text index builder can
// report (column registration, document ingest, and I/O of scratch files and the region).
#pragma once
#include <cstdint>
#include <string>

#include "utils/io_error.h"

namespace korvel::superfile::error {

struct BuildError {
  enum class Kind {
    ReservedSeparatorInColumnName,  // name: the column name
    ReservedPrefixInColumnName,     // name
    DuplicateColumnName,            // name
    FtsColumnTypeInvalid,           // name: column text, detail: type text
    PositionOverflow,               // name
    Io,                             // io
    VectorSchemaMismatch,           // name: the description
    VectorDimMismatch,              // name: column, n1: declared dim, n2: given length
    VectorDimOutOfRange,            // name: column, n1: dim
    DuplicateLogicalName,           // name
  };
  Kind kind = Kind::Io;
  std::string name;
  std::string detail;
  utils::IoError io;
  uint64_t n1 = 0, n2 = 0;

  static BuildError from_io(utils::IoError e) { return {Kind::Io, {}, {}, std::move(e)}; }
  static BuildError vector_schema_mismatch(std::string d) { return make(Kind::VectorSchemaMismatch, std::move(d)); }
  static BuildError vector_dim_mismatch(std::string column, uint64_t expected, uint64_t actual) {
    return make(Kind::VectorDimMismatch, std::move(column), expected, actual);
  }
  static BuildError vector_dim_out_of_range(std::string column, uint64_t dim) {
    return make(Kind::VectorDimOutOfRange, std::move(column), dim);
  }
  static BuildError duplicate_column_name(std::string n) { return make(Kind::DuplicateColumnName, std::move(n)); }
  static BuildError duplicate_logical_name(std::string n) { return make(Kind::DuplicateLogicalName, std::move(n)); }
  static BuildError reserved_separator_in_column_name(std::string n) {
    return make(Kind::ReservedSeparatorInColumnName, std::move(n));
  }
  static BuildError reserved_prefix_in_column_name(std::string n) {
    return make(Kind::ReservedPrefixInColumnName, std::move(n));
  }
  static BuildError make(Kind k, std::string n, uint64_t a = 0, uint64_t b = 0) {
    BuildError e;
    e.kind = k;
    e.name = std::move(n);
    e.n1 = a;
    e.n2 = b;
    return e;
  }
  // The display text of the variant.
  std::string to_string() const;
};

}  // namespace korvel::superfile::error
