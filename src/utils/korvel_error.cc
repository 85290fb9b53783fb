/*
 * Builds, prefixes and searches KorvelError values. The kind's name stays out of the stored
 * message and is joined on by to_string, so added context lands between the two.
 */
#include "utils/korvel_error.h"

#include <fmt/format.h>

namespace korvel::error {

KorvelError KorvelError::invariant(std::string_view what) {
  return backend(fmt::format("invariant: {}", what));
}

std::string_view kind_name(KorvelError::Kind k) {
  switch (k) {
    case KorvelError::Kind::NotFound: return "not found";
    case KorvelError::Kind::AlreadyExists: return "already exists";
    case KorvelError::Kind::Schema: return "schema";
    case KorvelError::Kind::Cardinality: return "cardinality";
    case KorvelError::Kind::Io: return "io";
    case KorvelError::Kind::PermissionDenied: return "permission denied";
    case KorvelError::Kind::Query: return "query";
    case KorvelError::Kind::OverBudget: return "over budget";
    case KorvelError::Kind::Conflict: return "conflict";
    case KorvelError::Kind::Backend: return "backend";
    case KorvelError::Kind::Config: return "config";
    case KorvelError::Kind::Unsupported: return "unsupported";
  }
  return "backend";
}

std::string KorvelError::to_string() const {
  return fmt::format("{}: {}", kind_name(kind_), message_);
}

// Consumes this error and replaces any cause it had. The cause is shared and const, so copies of
// the error point to the same one.
KorvelError KorvelError::caused_by(KorvelError inner) && {
  cause_ = std::make_shared<const KorvelError>(std::move(inner));
  return std::move(*this);
}

// Starts at this error, so the outermost match wins. The pointer lives only as long as the chain.
const KorvelError* KorvelError::find(Kind k) const {
  for (const KorvelError* e = this; e; e = e->cause())
    if (e->kind_ == k) return e;
  return nullptr;
}

// Later calls go in front: message `m` given "read", then "open" with detail "t", becomes
// `open(t): read: m`.
KorvelError KorvelError::with_context(std::string_view operation,
                                      std::optional<std::string_view> detail) && {
  if (kind_ == Kind::Schema) return std::move(*this);
  std::string ctx = detail ? fmt::format("{}({})", operation, *detail) : std::string(operation);
  message_ = fmt::format("{}: {}", ctx, message_);
  return std::move(*this);
}

}  // namespace korvel::error
