/*
 * Carries a failure through three layers: a client's error becomes a storage error naming the key,
 * and that becomes an engine-wide error. Each step narrows the set of kinds, so detail that no
 * longer has a kind survives in the text. The display and debug forms are rendered here from the
 * same kind, uri and optional source.
 */
#include "storage/storage_error.h"

#include <fmt/format.h>

namespace korvel::storage {

std::string_view kind_name(StorageError::Kind k) {
  switch (k) {
    case StorageError::Kind::NotFound: return "NotFound";
    case StorageError::Kind::PreconditionFailed: return "PreconditionFailed";
    case StorageError::Kind::TransientExhausted: return "TransientExhausted";
    case StorageError::Kind::PermissionDenied: return "PermissionDenied";
    case StorageError::Kind::Permanent: return "Permanent";
  }
  // Reached only by a value outside the enumerators; it then reads as the least specific kind.
  return "Permanent";
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return fmt::format("not found: {}", uri_);
    case Kind::PreconditionFailed: return fmt::format("precondition failed: {}", uri_);
    case Kind::TransientExhausted:
      return fmt::format("transient error after retry: {} \u2014 {}", uri_, source_.value_or(""));
    case Kind::PermissionDenied: return fmt::format("permission denied: {}", uri_);
    case Kind::Permanent:
      return fmt::format("permanent error: {} \u2014 {}", uri_, source_.value_or(""));
  }
  return {};
}

std::string StorageError::debug_string() const {
  // The source field is printed when set, as in Permanent { uri: "t/x", source: "boom" }, and left
  // out otherwise.
  if (source_) {
    return fmt::format("{} {{ uri: {:?}, source: {:?} }}", kind_name(kind_), uri_, *source_);
  }
  return fmt::format("{} {{ uri: {:?} }}", kind_name(kind_), uri_);
}

std::string ClientError::to_string() const { return message; }

StorageError translate(std::string uri, const ClientError& e) {
  switch (e.kind) {
    case ClientError::Kind::Generic:
      return StorageError::transient_exhausted(std::move(uri), e.to_string());
    // From here to the permission cases the client's message is dropped; the kind and uri are what
    // the caller gets.
    case ClientError::Kind::NotFound:
      return StorageError::not_found(std::move(uri));
    case ClientError::Kind::AlreadyExists:
    case ClientError::Kind::Precondition:
      return StorageError::precondition_failed(std::move(uri));
    case ClientError::Kind::PermissionDenied:
    case ClientError::Kind::Unauthenticated:
      return StorageError::permission_denied(std::move(uri));
    // Takes the remaining kinds, such as InvalidPath and TaskFailure, and keeps the client's text
    // as the source.
    default:
      return StorageError::permanent(std::move(uri), e.to_string());
  }
}

}  // namespace korvel::storage

namespace korvel::error {

KorvelError to_korvel(const storage::StorageError& e) {
  using K = storage::StorageError::Kind;
  switch (e.kind()) {
    case K::NotFound: return KorvelError::not_found(e.to_string());
    case K::PreconditionFailed: return KorvelError::conflict(e.to_string());
    case K::PermissionDenied: return KorvelError::permission_denied(e.to_string());
    // Both become Io, so callers past this point can tell them apart only by the message text.
    case K::TransientExhausted:
    case K::Permanent: return KorvelError::io(e.to_string());
  }
  return KorvelError::io(e.to_string());
}

}  // namespace korvel::error
