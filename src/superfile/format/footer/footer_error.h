// FooterError: the error of reading a superfile's footer, encoding its Parquet body and
// splicing body, regions and footer together. Readers wrap it in their read error,
// builds in BuildError::Footer.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "storage/storage_error.h"
#include "superfile/byte_source.h"
#include "utils/io_error.h"

namespace korvel::superfile::format::footer {

class FooterError {
 public:
  enum class Kind {
    Parquet,     // "parquet error: {}"
    Arrow,       // "arrow error: {}"
    Io,          // "I/O error: {}"
    Malformed,   // "malformed parquet: {}"
    LazySource,  // "lazy source: {}"
  };

  static FooterError parquet(std::string message) { return FooterError(Kind::Parquet, std::move(message)); }
  static FooterError arrow(std::string message) { return FooterError(Kind::Arrow, std::move(message)); }
  static FooterError io(utils::IoError e) {
    FooterError f(Kind::Io, {});
    f.io_ = std::move(e);
    return f;
  }
  // An I/O failure caused by a storage call; the storage error stays reachable as the
  // cause so that a permission refusal is not reported as a plain back-end failure.
  static FooterError io_from_storage(storage::StorageError e) {
    FooterError f = io(utils::IoError::other(e.to_string()));
    f.storage_ = std::move(e);
    return f;
  }
  static FooterError malformed(std::string description) {
    return FooterError(Kind::Malformed, std::move(description));
  }
  static FooterError lazy_source(lazy_source::LazyByteSourceError e) {
    FooterError f(Kind::LazySource, {});
    f.lazy_ = std::move(e);
    return f;
  }

  Kind kind() const { return kind_; }
  // The payload's own message (Parquet, Arrow, Malformed: the text; Io and LazySource:
  // the wrapped error's display text).
  std::string payload_message() const;
  // The wrapped I/O error of an Io error, else null.
  const utils::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  // The storage error behind an Io error (when it came from storage) or a LazySource
  // error, else null.
  const storage::StorageError* storage_cause() const;
  // The wrapped byte-source error of a LazySource error, else null.
  const lazy_source::LazyByteSourceError* lazy_source_error() const { return lazy_ ? &*lazy_ : nullptr; }

  // The display text: the variant's template filled with the payload's message.
  std::string to_string() const;
  // For logs: the variant name and its payload in parentheses, a Malformed description
  // quoted: Malformed("footer length out of range").
  std::string debug_string() const;

 private:
  FooterError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<utils::IoError> io_;
  std::optional<storage::StorageError> storage_;
  std::optional<lazy_source::LazyByteSourceError> lazy_;
};

}  // namespace korvel::superfile::format::footer
