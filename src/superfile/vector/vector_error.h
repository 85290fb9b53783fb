// VectorError: the error of the vector kernels, codecs and resident indexes. Kernels
// that meet a caller's programming fault (a list of the wrong length, a stripped
// centroid set asked for exact scores) return it with a message that starts
// "invariant: " instead of stopping the process; the codec transcoder returns the
// schema-mismatch kind, which a superfile build reports as its own error.
#pragma once
#include "utils/quoted.h"
#include <string>
#include <string_view>

#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::superfile::vector {

class VectorError {
 public:
  enum class Kind {
    Invariant,             // a programming fault of the caller
    VectorSchemaMismatch,  // a row or section that does not fit the column's schema
  };

  // "invariant: {what}".
  static VectorError invariant(std::string_view what);
  // "vector schema mismatch {:?}" with `text` shown in quoted form.
  static VectorError schema_mismatch(std::string_view text);

  Kind kind() const { return kind_; }
  // The text the error carries (for the schema mismatch: the unquoted text).
  const std::string& text() const { return text_; }
  // The display message.
  std::string to_string() const;

 private:
  VectorError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

using utils::quoted;

// Invariant faults surface as internal errors; a schema mismatch as a schema-class
// backend error with the same display text.
KorvelError to_korvel(const VectorError& e);

template <class T>
using VResult = Result<T, VectorError>;

}  // namespace korvel::superfile::vector
