// TermIndexError: the error of all term-index code (artifact decoding, builds,
// storage). Storage failures keep their StorageError so callers can branch on its kind
// (a missing or corrupt prior root restarts the index; other failures keep it).
#pragma once
#include <string>
#include <string_view>
#include <variant>

#include "storage/storage_error.h"
#include "utils/io_error.h"

namespace korvel::supertable::manifest::term_index {

class TermIndexError {
 public:
  enum class Kind { Storage, Malformed, HashMismatch, Build, Io };

  static TermIndexError storage(storage::StorageError e) { return TermIndexError(Kind::Storage, std::move(e)); }
  static TermIndexError malformed(std::string what) { return TermIndexError(Kind::Malformed, std::move(what)); }
  static TermIndexError hash_mismatch() { return TermIndexError(Kind::HashMismatch, std::string()); }
  static TermIndexError build(std::string what) { return TermIndexError(Kind::Build, std::move(what)); }
  static TermIndexError io(::korvel::utils::IoError e) { return TermIndexError(Kind::Io, std::move(e)); }
  // A programming fault inside term-index code (also what a task that threw becomes).
  static TermIndexError invariant(std::string_view what) {
    return build(what.starts_with("invariant: ") ? std::string(what) : "invariant: " + std::string(what));
  }

  Kind kind() const { return kind_; }
  // The storage error of a Storage error, else null.
  const storage::StorageError* storage_error() const { return std::get_if<storage::StorageError>(&payload_); }
  // The I/O error of an Io error (the only variant with an underlying cause), else null.
  const ::korvel::utils::IoError* io_error() const { return std::get_if<::korvel::utils::IoError>(&payload_); }
  // The text of Malformed and Build.
  const std::string& text() const;
  // "term-index storage error: {}", "term-index artifact malformed: {}", ...
  std::string to_string() const;
  // The variant name with its payload: `Malformed("root")`.
  std::string debug_string() const;

 private:
  TermIndexError(Kind k, std::variant<std::string, storage::StorageError, ::korvel::utils::IoError> p)
      : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<std::string, storage::StorageError, ::korvel::utils::IoError> payload_;
};

}  // namespace korvel::supertable::manifest::term_index
