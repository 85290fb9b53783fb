/*
 * Turns a FooterError into text and finds the storage failure behind it. The factories in the
 * header fill only the payload that belongs to the kind, so payload_message picks the member by
 * kind_, and to_string and debug_string wrap its result in their own templates.
 */
#include "superfile/format/footer/footer_error.h"

#include <fmt/format.h>

namespace korvel::superfile::format::footer {

std::string FooterError::payload_message() const {
  switch (kind_) {
    case Kind::Io:
      return io_ ? io_->message : std::string();
    case Kind::LazySource:
      return lazy_ ? lazy_->to_string() : std::string();
    default:
      return text_;
  }
}

// At most one of the two members is set, since io_from_storage fills storage_ and lazy_source
// fills lazy_. An error built by plain io() has neither and yields null.
const storage::StorageError* FooterError::storage_cause() const {
  if (storage_) return &*storage_;
  if (lazy_) return lazy_->storage_error();
  return nullptr;
}

std::string FooterError::to_string() const {
  switch (kind_) {
    case Kind::Parquet: return fmt::format("parquet error: {}", payload_message());
    case Kind::Arrow: return fmt::format("arrow error: {}", payload_message());
    case Kind::Io: return fmt::format("I/O error: {}", payload_message());
    case Kind::Malformed: return fmt::format("malformed parquet: {}", payload_message());
    case Kind::LazySource: return fmt::format("lazy source: {}", payload_message());
  }
  return {};
}

std::string FooterError::debug_string() const {
  switch (kind_) {
    case Kind::Parquet: return fmt::format("Parquet({})", payload_message());
    case Kind::Arrow: return fmt::format("Arrow({})", payload_message());
    case Kind::Io: return fmt::format("Io({})", payload_message());
    case Kind::Malformed: return fmt::format("Malformed(\"{}\")", payload_message());
    case Kind::LazySource: return fmt::format("LazySource({})", lazy_ ? lazy_->debug_string() : std::string());
  }
  return {};
}

}  // namespace korvel::superfile::format::footer
