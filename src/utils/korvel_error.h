// KorvelError: the one error every public operation of the engine returns. Each lower
// layer keeps its own error type and converts into one of the twelve kinds here; the
// Python boundary maps the kinds to exceptions. The message is the source error's
// display text, produced once. A layer error that came from a lower one keeps that
// lower error, converted, as its cause (caused_by), so the inner kind stays reachable
// when the outer kind is only "it failed"; a conversion may also keep its source error
// as a detail (detail<T>()), so callers can still test its variant. This type knows
// none of the layers' error types.
#pragma once
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  [[gnu::cold]] static KorvelError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  [[gnu::cold]] static KorvelError already_exists(std::string m) { return {Kind::AlreadyExists, std::move(m)}; }
  [[gnu::cold]] static KorvelError cardinality(std::string m) { return {Kind::Cardinality, std::move(m)}; }
  [[gnu::cold]] static KorvelError io(std::string m) { return {Kind::Io, std::move(m)}; }
  [[gnu::cold]] static KorvelError permission_denied(std::string m) { return {Kind::PermissionDenied, std::move(m)}; }
  [[gnu::cold]] static KorvelError query(std::string m) { return {Kind::Query, std::move(m)}; }
  [[gnu::cold]] static KorvelError over_budget(std::string m) { return {Kind::OverBudget, std::move(m)}; }
  [[gnu::cold]] static KorvelError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  [[gnu::cold]] static KorvelError backend(std::string m) { return {Kind::Backend, std::move(m)}; }
  [[gnu::cold]] static KorvelError config(std::string m) { return {Kind::Config, std::move(m)}; }
  [[gnu::cold]] static KorvelError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  // A programming fault surfaced as a value ("invariant: ..."); Backend, so it reaches
  // Python as RuntimeError and never aborts the process.
  [[gnu::cold]] static KorvelError invariant(std::string_view what);
  // An error of kind `k` keeping the source error `detail` (copied into shared storage).
  template <class T>
  [[gnu::cold]] static KorvelError with_detail(Kind k, std::string m, T detail) {
    KorvelError e(k, std::move(m));
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  Kind kind() const { return kind_; }
  // The message the kind carries (for Schema: the schema error's display text).
  const std::string& message() const { return message_; }
  // The source error kept by with_detail when it is a T, else null.
  template <class T>
  const T* detail() const {
    return detail_ ? std::any_cast<T>(detail_.get()) : nullptr;
  }
  // The display text: the kind's prefix, then the message ("not found: {}", ...).
  std::string to_string() const;

  // The lower error this one came from, or null.
  const KorvelError* cause() const { return cause_.get(); }
  // This error with `inner` as its cause.
  KorvelError caused_by(KorvelError inner) &&;
  // The first error of kind `k` on the walk from this one down its causes, or null.
  const KorvelError* find(Kind k) const;

  // Adds the operation (and its detail, "{}({})") in front of the message:
  // "{context}: {message}". A Schema error is returned unchanged.
  KorvelError with_context(std::string_view operation,
                           std::optional<std::string_view> detail = std::nullopt) &&;

 private:
  KorvelError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  std::shared_ptr<const std::any> detail_;
  std::shared_ptr<const KorvelError> cause_;
};

std::string_view kind_name(KorvelError::Kind k);

// The lower error a layer's error came from, in its public kind (null: none).
using Cause = std::shared_ptr<const KorvelError>;

}  // namespace korvel::error

namespace korvel {
using error::KorvelError;
}
