#include "supertable/reader_cache/reader_cache.h"

#include <mutex>

#include "superfile/reader/superfile_reader.h"
#include "supertable/manifest/superfile_names.h"

namespace korvel::supertable::reader_cache {

ReaderCacheError ReaderCacheError::open_failed(superfile::error::ReadError e) {
  return ReaderCacheError(Kind::OpenFailed, SuperfileUri{},
                          std::make_shared<const superfile::error::ReadError>(std::move(e)));
}

std::string ReaderCacheError::to_string() const {
  if (kind_ == Kind::NotFound) return "superfile uri " + manifest::debug_string(uri_) + " not found in cache";
  return "failed to open superfile bytes: " + source_->to_string();
}

std::string ReaderCacheError::debug_string() const {
  if (kind_ == Kind::NotFound) return "NotFound { uri: " + manifest::debug_string(uri_) + " }";
  return "OpenFailed { source: " + source_->debug_string() + " }";
}

Result<ReaderHandle, ReaderCacheError> InMemoryReaderCache::reader(const SuperfileUri& uri) const {
  std::shared_lock l(mu_);
  auto it = entries_.find(uri);
  if (it == entries_.end()) return unexpected(ReaderCacheError::not_found(uri));
  return it->second.reader;
}

Result<void, ReaderCacheError> InMemoryReaderCache::insert(const SuperfileUri& uri, Bytes bytes) {
  {
    std::shared_lock l(mu_);
    if (entries_.contains(uri)) return {};
  }
  // The eager open (checksums included) runs unlocked so a slow open never blocks readers.
  auto opened = superfile::reader::SuperfileReader::open_with(bytes, /*verify_crc=*/true);
  if (!opened) return unexpected(ReaderCacheError::open_failed(std::move(opened).error()));
  std::unique_lock l(mu_);
  entries_.try_emplace(uri, Entry{std::move(bytes), std::move(*opened)});  // a concurrent winner stays
  return {};
}

uint64_t InMemoryReaderCache::resident_bytes() const {
  std::shared_lock l(mu_);
  uint64_t total = 0;
  for (const auto& [_, e] : entries_) total += e.bytes.size();
  return total;
}

void InMemoryReaderCache::remove(const SuperfileUri& uri) {
  std::unique_lock l(mu_);
  entries_.erase(uri);
}

}  // namespace korvel::supertable::reader_cache
