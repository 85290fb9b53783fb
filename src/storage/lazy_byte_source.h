// LazyByteSource: a random-access source of one object's bytes, fetched on demand,
// and the error its reads give. Readers see superfiles through it wherever the bytes
// live; implementations range from a window of memory to ranged GETs against a
// storage provider. A range end is computed saturating, so offsets near 2^64 cannot
// wrap.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "storage/storage_error.h"
#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/saturating.h"

namespace korvel::storage {

class LazyByteSourceError {
 public:
  enum class Kind {
    Storage,      // "lazy source storage: {storage error}"
    OutOfBounds,  // "range out of bounds: start={} len={} size={}"
    ShortRead,    // "short read: start={} requested={} got={}"
  };
  static LazyByteSourceError storage(storage::StorageError e) { return LazyByteSourceError(std::move(e)); }
  static LazyByteSourceError out_of_bounds(uint64_t start, uint64_t len, uint64_t size) {
    return LazyByteSourceError(Kind::OutOfBounds, start, len, size);
  }
  static LazyByteSourceError short_read(uint64_t start, uint64_t requested, uint64_t got) {
    return LazyByteSourceError(Kind::ShortRead, start, requested, got);
  }

  Kind kind() const { return kind_; }
  // The storage error of a Storage error (its cause), else null.
  const storage::StorageError* storage_error() const { return storage_ ? &*storage_ : nullptr; }
  uint64_t start() const { return a_; }
  uint64_t len() const { return b_; }        // OutOfBounds
  uint64_t size() const { return c_; }       // OutOfBounds
  uint64_t requested() const { return b_; }  // ShortRead
  uint64_t got() const { return c_; }        // ShortRead

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const LazyByteSourceError&) const = default;

 private:
  explicit LazyByteSourceError(storage::StorageError e) : kind_(Kind::Storage), storage_(std::move(e)) {}
  LazyByteSourceError(Kind k, uint64_t a, uint64_t b, uint64_t c) : kind_(k), a_(a), b_(b), c_(c) {}
  Kind kind_;
  std::optional<storage::StorageError> storage_;
  uint64_t a_ = 0, b_ = 0, c_ = 0;
};

// start + len, saturating at 2^64 - 1.
inline uint64_t sat_end(uint64_t start, uint64_t len) { return utils::saturating_add(start, len); }

struct TailResult {
  Bytes bytes;        // the last min(n, size) bytes
  uint64_t size = 0;  // the source's total size
};

// A random-access source of one object's bytes; shared (shared_ptr<const>) and read
// from many threads at once. Implementations hold no lock on their read paths.
class LazyByteSource {
 public:
  virtual ~LazyByteSource() = default;
  // The length in bytes as known now; 0 means not known.
  virtual uint64_t size() const = 0;
  // Exactly the bytes [start, start + len), waiting for them if needed.
  virtual Result<Bytes, LazyByteSourceError> range(uint64_t start, uint64_t len) const = 0;
  // The bytes when they can be had without waiting; none otherwise. Never fails.
  virtual std::optional<Bytes> try_get_range_sync(uint64_t start, uint64_t len) const;
  // The last min(n, size) bytes and the size. Default: OutOfBounds{0, n, 0} when the
  // size is 0, else range(size - k, k).
  virtual Result<TailResult, LazyByteSourceError> tail(uint64_t n) const;
  // Whether what range() has read is served by try_get_range_sync afterwards (a cache
  // keeps it): only then is reading ahead of a use worth its request.
  virtual bool keeps_what_it_reads() const { return false; }
};

}  // namespace korvel::storage
