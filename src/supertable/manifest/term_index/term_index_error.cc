/*
 * Renders a term-index error as a readable message or a compact debug form, choosing by kind_ and
 * taking the detail from the matching payload.
 */
#include "supertable/manifest/term_index/term_index_error.h"

#include <fmt/format.h>

namespace korvel::supertable::manifest::term_index {

// Falls back to a static empty string when payload_ holds no string, so the returned reference
// never points at a temporary.
const std::string& TermIndexError::text() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

std::string TermIndexError::to_string() const {
  switch (kind_) {
    // Dereferenced without a check, so a Storage error must carry its storage error.
    case Kind::Storage: return fmt::format("term-index storage error: {}", storage_error()->to_string());
    case Kind::Malformed: return fmt::format("term-index artifact malformed: {}", text());
    case Kind::HashMismatch: return "term-index artifact hash mismatch";
    case Kind::Build: return fmt::format("term-index build error: {}", text());
    case Kind::Io: return fmt::format("term-index spill I/O: {}", io_error()->to_string());
  }
  return "term-index error";
}

std::string TermIndexError::debug_string() const {
  switch (kind_) {
    case Kind::Storage: return fmt::format("Storage({})", storage_error()->debug_string());
    // {:?} quotes and escapes the text: a"b prints as Malformed("a\"b").
    case Kind::Malformed: return fmt::format("Malformed({:?})", text());
    case Kind::HashMismatch: return "HashMismatch";
    case Kind::Build: return fmt::format("Build({:?})", text());
    case Kind::Io: return fmt::format("Io({:?})", io_error()->to_string());
  }
  return "?";
}

}  // namespace korvel::supertable::manifest::term_index
