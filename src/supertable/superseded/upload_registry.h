// UploadRegistry: the objects this process has uploaded for commits that have not yet
// published (or published only moments ago). A commit writes its data objects and
// manifest parts under fresh keys before it swaps the commit pointer; until then no
// manifest references them, so a sweep or reclaim running beside it would see them as
// garbage. Both consult this registry and keep every key it holds.
//
// Keys are qualified by the store and location they resolve to, so two providers over
// the same storage root agree. A released key stays counted for kReleaseLinger longer:
// a sweep that read the committed state just before the publish still keeps it. A key
// never released (its uploader failed before committing) is forgotten after
// kUnreleasedLimit. Only this process's uploads are known here: writers in other
// processes are protected by the sweep's age floor and grace alone.
//
// Holders are counted, so every add needs exactly one release; an UploadLease pairs
// them whatever path its owner leaves by.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::superseded {

class UploadRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kReleaseLinger = std::chrono::minutes(15);
  static constexpr Clock::duration kUnreleasedLimit = std::chrono::hours(24);

  // The process-wide registry.
  static UploadRegistry& instance();

  // Counts `key` as being uploaded, before its bytes are written.
  void add(const storage::StorageProvider& storage, std::string_view key);
  // The commit that uploaded `key` has ended (published or given up).
  void release(const storage::StorageProvider& storage, std::string_view key);
  // True while `key` is being uploaded or was released less than kReleaseLinger ago.
  bool contains(const storage::StorageProvider& storage, std::string_view key) const;
  // Adds of `key` not yet released.
  uint32_t holders(const storage::StorageProvider& storage, std::string_view key) const;

 private:
  struct Entry {
    uint32_t holders = 0;           // adds not yet released
    Clock::time_point added;        // the latest add
    Clock::time_point released;     // the latest release
  };
  static std::string qualified(const storage::StorageProvider& storage, std::string_view key);
  void prune_locked(Clock::time_point now);
  bool live_locked(const Entry& e, Clock::time_point now) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  Clock::time_point last_prune_{};
};

// One add of a key, released when the lease is destroyed. Holds its storage, so it may
// outlive the caller that took it.
class UploadLease {
 public:
  UploadLease(std::shared_ptr<const storage::StorageProvider> storage, std::string key);
  ~UploadLease();
  UploadLease(const UploadLease&) = delete;
  UploadLease& operator=(const UploadLease&) = delete;
  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<const storage::StorageProvider> storage_;
  std::string key_;
};
using UploadLeasePtr = std::shared_ptr<const UploadLease>;

}  // namespace korvel::supertable::superseded
