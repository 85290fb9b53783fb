// KorvelError: the one error every public operation of the engine returns. Each lower
// layer keeps its own error type and converts into one of the twelve kinds here; the
// Python boundary maps the kinds to exceptions. No cause chain survives a conversion:
// the message is the source error's display text, produced once.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "supertable/schema/error.h"

namespace korvel::error {

class KorvelError {
 public:
  enum class Kind {
    NotFound,
    AlreadyExists,
    Schema,
    Cardinality,
    Io,
    PermissionDenied,
    Query,
    OverBudget,
    Conflict,
    Backend,
    Config,
    Unsupported,
  };

  static KorvelError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static KorvelError already_exists(std::string m) { return {Kind::AlreadyExists, std::move(m)}; }
  static KorvelError schema(supertable::schema::SchemaError e);
  static KorvelError cardinality(std::string m) { return {Kind::Cardinality, std::move(m)}; }
  static KorvelError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static KorvelError permission_denied(std::string m) { return {Kind::PermissionDenied, std::move(m)}; }
  static KorvelError query(std::string m) { return {Kind::Query, std::move(m)}; }
  static KorvelError over_budget(std::string m) { return {Kind::OverBudget, std::move(m)}; }
  static KorvelError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static KorvelError backend(std::string m) { return {Kind::Backend, std::move(m)}; }
  static KorvelError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static KorvelError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  // A programming fault surfaced as a value ("invariant: ..."); Backend, so it reaches
  // Python as RuntimeError and never aborts the process.
  static KorvelError invariant(std::string_view what);

  Kind kind() const { return kind_; }
  // The message the kind carries (for Schema: the schema error's display text).
  const std::string& message() const { return message_; }
  // The schema error of a Schema error, else null.
  const supertable::schema::SchemaError* schema_error() const { return schema_.get(); }
  // The display text: the kind's prefix, then the message ("not found: {}", ...).
  std::string to_string() const;

  // Adds the operation (and its detail, "{}({})") in front of the message:
  // "{context}: {message}". A Schema error is returned unchanged.
  KorvelError with_context(std::string_view operation,
                           std::optional<std::string_view> detail = std::nullopt) &&;

 private:
  KorvelError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  std::shared_ptr<const supertable::schema::SchemaError> schema_;
};

std::string_view kind_name(KorvelError::Kind k);

}  // namespace korvel::error

namespace korvel {
using error::KorvelError;
}
