// The in-process reader cache: superfiles whose whole bytes are in memory, each with a
// reader opened eagerly over them, so repeated queries of a table reuse the open reader.
// A table's options hold it as a shared SuperfileReaderCache (optional); the tiered open
// asks it before the disk cache, and writers warm it with freshly written superfiles.
//
// An unbounded cache (create()) never evicts: an entry stays until remove(); a table
// without storage keeps its only copy of each superfile there. A bounded cache
// (create_bounded()) keeps repeated searches of a storage-backed table off storage: it
// evicts the least recently used entries to stay within its capacity and charges its
// bytes to the connection's memory budget. A reader handed out stays valid after its
// entry is removed (its holder keeps it alive). All operations are thread-safe; the
// expensive eager open runs outside any lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "memory/connection_memory_budget.h"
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
  // Keeps a reader the caller already opened over `bytes`; an existing entry is never
  // replaced. A bounded cache may decline to keep it.
  virtual void adopt(const SuperfileUri& uri, Bytes bytes, ReaderHandle reader) = 0;
  // Total length of all cached superfile bytes.
  virtual uint64_t resident_bytes() const = 0;
  // Drops the entry if there is one.
  virtual void remove(const SuperfileUri& uri) = 0;
};

class InMemoryReaderCache final : public SuperfileReaderCache {
 public:
  using BudgetPtr = std::shared_ptr<memory::ConnectionMemoryBudget>;
  static std::shared_ptr<InMemoryReaderCache> create() { return std::make_shared<InMemoryReaderCache>(); }
  // At most `capacity_bytes` resident; each entry also reserves its bytes from `budget`
  // (null: none), evicting older entries when the budget refuses.
  static std::shared_ptr<InMemoryReaderCache> create_bounded(uint64_t capacity_bytes, BudgetPtr budget);
  Result<ReaderHandle, ReaderCacheError> reader(const SuperfileUri& uri) const override;
  Result<void, ReaderCacheError> insert(const SuperfileUri& uri, Bytes bytes) override;
  void adopt(const SuperfileUri& uri, Bytes bytes, ReaderHandle reader) override;
  uint64_t resident_bytes() const override;
  void remove(const SuperfileUri& uri) override;

 private:
  struct Entry {
    Bytes bytes;
    ReaderHandle reader;
    std::optional<memory::Reservation> charge;
    mutable std::atomic<uint64_t> last_use{0};
  };
  // Inserts under the held write lock, making room first when bounded.
  void place_locked(const SuperfileUri& uri, Bytes bytes, ReaderHandle reader);
  bool evict_oldest_locked();

  std::optional<uint64_t> capacity_;  // none: unbounded, never evicts
  BudgetPtr budget_;
  mutable std::atomic<uint64_t> clock_{0};
  uint64_t resident_ = 0;  // guarded by mu_
  mutable std::shared_mutex mu_;
  std::unordered_map<SuperfileUri, Entry, SuperfileUriHash> entries_;
};

}  // namespace korvel::supertable::reader_cache
