// StorageError: the error of every storage-provider call, and ClientError: the failure
// an object-store client (local-file, S3, GCS or Azure backend) reports before the
// provider maps it. `translate` is the one mapping from client failures to storage
// errors that every provider shares; `to_korvel` converts a storage error into the
// engine-wide kinds.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/korvel_error.h"

namespace korvel::storage {

class StorageError {
 public:
  enum class Kind {
    NotFound,            // "not found: {uri}"
    PreconditionFailed,  // "precondition failed: {uri}"
    TransientExhausted,  // "transient error after retry: {uri} — {source}"
    PermissionDenied,    // "permission denied: {uri}"
    Permanent,           // "permanent error: {uri} — {source}"
  };

  [[gnu::cold]] static StorageError not_found(std::string uri) {
    return {Kind::NotFound, std::move(uri), std::nullopt};
  }
  [[gnu::cold]] static StorageError precondition_failed(std::string uri) {
    return {Kind::PreconditionFailed, std::move(uri), std::nullopt};
  }
  [[gnu::cold]] static StorageError transient_exhausted(std::string uri, std::string source) {
    return {Kind::TransientExhausted, std::move(uri), std::move(source)};
  }
  [[gnu::cold]] static StorageError permission_denied(std::string uri) {
    return {Kind::PermissionDenied, std::move(uri), std::nullopt};
  }
  [[gnu::cold]] static StorageError permanent(std::string uri, std::string source) {
    return {Kind::Permanent, std::move(uri), std::move(source)};
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // What failed: the key or listing prefix as the caller passed it, or for a
  // constructor failure the storage location.
  const std::string& uri() const { return uri_; }
  // The display text of the underlying failure (TransientExhausted and Permanent only):
  // the error's cause.
  const std::optional<std::string>& source() const { return source_; }

  // The display text, e.g. "not found: t/x".
  std::string to_string() const;
  // The variant name with its named fields: `NotFound { uri: "t/x" }`.
  std::string debug_string() const;

  bool operator==(const StorageError&) const = default;

 private:
  StorageError(Kind k, std::string uri, std::optional<std::string> source)
      : kind_(k), uri_(std::move(uri)), source_(std::move(source)) {}
  Kind kind_;
  std::string uri_;
  std::optional<std::string> source_;
};

std::string_view kind_name(StorageError::Kind k);

// A failure reported by an object-store client, in the client's twelve kinds.
struct ClientError {
  enum class Kind {
    Generic,  // a request failed after the client's own retries, or no kind of its own
    NotFound,
    AlreadyExists,
    Precondition,
    PermissionDenied,
    Unauthenticated,
    InvalidPath,
    TaskFailure,
    NotSupported,
    NotModified,
    NotImplemented,
    UnknownConfigurationKey,
  };
  Kind kind = Kind::Generic;
  std::string message;  // the client's own description

  [[gnu::cold]] static ClientError generic(std::string m) { return {Kind::Generic, std::move(m)}; }
  [[gnu::cold]] static ClientError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  [[gnu::cold]] static ClientError already_exists(std::string m) { return {Kind::AlreadyExists, std::move(m)}; }
  [[gnu::cold]] static ClientError precondition(std::string m) { return {Kind::Precondition, std::move(m)}; }
  [[gnu::cold]] static ClientError invalid_path(std::string m) { return {Kind::InvalidPath, std::move(m)}; }

  // The client error's display text (for Generic: the underlying error's text).
  std::string to_string() const;
  bool operator==(const ClientError&) const = default;
};

// The shared mapping of client failures: Generic -> TransientExhausted (no retry has
// been made by the caller yet; the cloud retry rule may re-issue it), NotFound ->
// NotFound, AlreadyExists and Precondition -> PreconditionFailed, PermissionDenied and
// Unauthenticated -> PermissionDenied, everything else -> Permanent. `uri` names the
// key (or listing prefix) as the caller passed it.
StorageError translate(std::string uri, const ClientError& e);

}  // namespace korvel::storage

namespace korvel::error {
// NotFound -> NotFound, PreconditionFailed -> Conflict, PermissionDenied ->
// PermissionDenied, TransientExhausted and Permanent -> Io; the message is the storage
// error's display text.
KorvelError to_korvel(const storage::StorageError& e);
}  // namespace korvel::error
