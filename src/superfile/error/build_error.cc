#include "superfile/error/build_error.h"

#include <fmt/format.h>

#include "superfile/fts/analysis.h"

namespace korvel::superfile::error {

std::string BuildError::to_string() const {
  using fts::analysis::quote_escaped;
  switch (kind) {
    case Kind::ReservedSeparatorInColumnName:
      return fmt::format("user column name {} contains reserved \\x1F separator", quote_escaped(name));
    case Kind::ReservedPrefixInColumnName:
      return fmt::format("user column name {} starts with reserved prefix 'krv.'", quote_escaped(name));
    case Kind::DuplicateColumnName:
      return fmt::format("duplicate column name {}", quote_escaped(name));
    case Kind::FtsColumnTypeInvalid:
      return fmt::format("FTS column {} has invalid type {}", quote_escaped(name), quote_escaped(detail));
    case Kind::PositionOverflow:
      return fmt::format(
          "FTS column {}: document exceeds the u32::MAX token-position limit of the positional index",
          quote_escaped(name));
    case Kind::VectorSchemaMismatch:
      return fmt::format("vector schema mismatch {}", quote_escaped(name));
    case Kind::VectorDimMismatch:
      return fmt::format("vector index {}: query/added vector dim {} does not match declared dim {}",
                         quote_escaped(name), n2, n1);
    case Kind::VectorDimOutOfRange:
      return fmt::format("vector index {} declares dim={}; must be in [16, 4096]", quote_escaped(name), n1);
    case Kind::DuplicateLogicalName:
      return fmt::format("logical name {} duplicated across fts_columns and vector_columns", quote_escaped(name));
    case Kind::Io:
      return fmt::format("io error during build: {}", io.message);
  }
  return "io error during build";
}

}  // namespace korvel::superfile::error
