// The in-process reader cache: superfiles whose whole bytes are in memory, each with a
// reader opened eagerly over them, so repeated queries of a table reuse the open reader.
// A table's options hold it as a shared SuperfileReaderCache (optional); the tiered open
// asks it before the disk cache, and writers warm it with freshly written superfiles.
//
// There is no capacity and no eviction: an entry stays until remove(). A reader handed
// out stays valid after its entry is removed (its holder keeps it alive). All
// operations are thread-safe; the expensive eager open runs outside any lock.
#pragma once
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "superfile/error/read_error.h"
#include "supertable/manifest/uuid.h"
#include "supertable/reader_cache/superfile_uri_hash.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::supertable::reader_cache {

using manifest::SuperfileUri;
using ReaderHandle = std::shared_ptr<superfile::reader::SuperfileReader>;

class ReaderCacheError {
 public:
  enum class Kind {
    NotFound,    // "superfile uri {debug form} not found in cache"
    OpenFailed,  // "failed to open superfile bytes: {read error}"
  };
  static ReaderCacheError not_found(SuperfileUri uri) { return ReaderCacheError(Kind::NotFound, uri, {}); }
  static ReaderCacheError open_failed(superfile::error::ReadError e);
  Kind kind() const { return kind_; }
  const SuperfileUri& uri() const { return uri_; }
  // The read error of OpenFailed (its cause), else null.
  const superfile::error::ReadError* source() const { return source_.get(); }
  std::string to_string() const;
  std::string debug_string() const;

 private:
  ReaderCacheError(Kind k, SuperfileUri u, std::shared_ptr<const superfile::error::ReadError> s)
      : kind_(k), uri_(u), source_(std::move(s)) {}
  Kind kind_;
  SuperfileUri uri_;
  std::shared_ptr<const superfile::error::ReadError> source_;
};

class SuperfileReaderCache {
 public:
  virtual ~SuperfileReaderCache() = default;
  // The cached reader, or NotFound: callers fall through to the disk tier on a miss.
  virtual Result<ReaderHandle, ReaderCacheError> reader(const SuperfileUri& uri) const = 0;
  // Opens a reader over `bytes` (checksums verified) and keeps both; an existing entry
  // is never replaced. Bytes that do not open leave the cache unchanged.
  virtual Result<void, ReaderCacheError> insert(const SuperfileUri& uri, Bytes bytes) = 0;
  // Total length of all cached superfile bytes.
  virtual uint64_t resident_bytes() const = 0;
  // Drops the entry if there is one.
  virtual void remove(const SuperfileUri& uri) = 0;
};

class InMemoryReaderCache final : public SuperfileReaderCache {
 public:
  static std::shared_ptr<InMemoryReaderCache> create() { return std::make_shared<InMemoryReaderCache>(); }
  Result<ReaderHandle, ReaderCacheError> reader(const SuperfileUri& uri) const override;
  Result<void, ReaderCacheError> insert(const SuperfileUri& uri, Bytes bytes) override;
  uint64_t resident_bytes() const override;
  void remove(const SuperfileUri& uri) override;

 private:
  struct Entry {
    Bytes bytes;
    ReaderHandle reader;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<SuperfileUri, Entry, SuperfileUriHash> entries_;
};

}  // namespace korvel::supertable::reader_cache
