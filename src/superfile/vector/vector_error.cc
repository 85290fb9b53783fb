/*
 * Builds the two kinds of vector error, formats them for display and converts them to the wider
 * KorvelError.
 */
#include "superfile/vector/vector_error.h"

#include <fmt/format.h>

namespace korvel::superfile::vector {

VectorError VectorError::invariant(std::string_view what) {
  return VectorError(Kind::Invariant, std::string(what));
}

VectorError VectorError::schema_mismatch(std::string_view text) {
  return VectorError(Kind::VectorSchemaMismatch, std::string(text));
}

std::string VectorError::to_string() const {
  switch (kind_) {
    case Kind::Invariant: return fmt::format("invariant: {}", text_);
    case Kind::VectorSchemaMismatch: return fmt::format("vector schema mismatch {}", quoted(text_));
  }
  return text_;
}

KorvelError to_korvel(const VectorError& e) {
  // An invariant hands over its bare text, without the prefix to_string adds; a schema mismatch
  // hands over the full display message.
  if (e.kind() == VectorError::Kind::Invariant) return KorvelError::invariant(e.text());
  return KorvelError::backend(e.to_string());
}

}  // namespace korvel::superfile::vector
