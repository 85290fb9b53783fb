// Byte sources: the random-access view through which a reader sees the bytes of one
// superfile, wherever they live. A Source is either the whole file resident in memory
// or a shared LazyByteSource (storage/lazy_byte_source.h) that fetches ranges on
// demand: a window of another source (LazySubSource), bytes in memory
// (BytesLazyByteSource), chunks fetched in advance in front of another source
// (PrefetchedSource), or one storage object read by ranged GETs
// (storage::StorageRangeSource).
//
// Every read tries the synchronous path first (memory, prefetched chunks), so bytes
// already at hand never wait. Reads return slices sharing the storage they come from.
// A range end is computed saturating, so offsets near 2^64 cannot wrap; a reversed
// range ([start, end) with end < start) is refused as OutOfBounds.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storage/lazy_byte_source.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::superfile::lazy_source {

using storage::LazyByteSource;
using storage::LazyByteSourceError;
using storage::sat_end;
using storage::TailResult;

// Bytes already in memory.
class BytesLazyByteSource final : public LazyByteSource {
 public:
  explicit BytesLazyByteSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<Bytes, LazyByteSourceError> range(uint64_t start, uint64_t len) const override;
  std::optional<Bytes> try_get_range_sync(uint64_t start, uint64_t len) const override;

 private:
  Bytes bytes_;
};

// The window [base, base + len) of a parent source; offsets are the window's own.
class LazySubSource final : public LazyByteSource {
 public:
  LazySubSource(std::shared_ptr<const LazyByteSource> parent, uint64_t base, uint64_t len)
      : parent_(std::move(parent)), base_(base), len_(len) {}
  uint64_t size() const override { return len_; }
  Result<Bytes, LazyByteSourceError> range(uint64_t start, uint64_t len) const override;
  std::optional<Bytes> try_get_range_sync(uint64_t start, uint64_t len) const override;
  bool keeps_what_it_reads() const override { return parent_->keeps_what_it_reads(); }

 private:
  std::shared_ptr<const LazyByteSource> parent_;
  uint64_t base_;
  uint64_t len_;
};

// Chunks fetched in advance in front of a parent source. Filled with install() while
// its builder still owns it, then shared and never changed.
class PrefetchedSource final : public LazyByteSource {
 public:
  explicit PrefetchedSource(std::shared_ptr<const LazyByteSource> parent) : parent_(std::move(parent)) {}
  // Appends the chunk (offset, bytes); lookups take the first chunk that contains a range.
  void install(uint64_t offset, Bytes bytes) { chunks_.emplace_back(offset, std::move(bytes)); }
  uint64_t size() const override { return parent_->size(); }
  Result<Bytes, LazyByteSourceError> range(uint64_t start, uint64_t len) const override;
  std::optional<Bytes> try_get_range_sync(uint64_t start, uint64_t len) const override;
  bool keeps_what_it_reads() const override { return parent_->keeps_what_it_reads(); }

 private:
  std::optional<Bytes> from_chunks(uint64_t start, uint64_t len) const;
  std::shared_ptr<const LazyByteSource> parent_;
  std::vector<std::pair<uint64_t, Bytes>> chunks_;
};

// How many lazy range reads one multi-range call keeps in flight at most.
inline constexpr size_t kMaxParallelRangeReads = 16;

// What a reader holds for one superfile. Copies share the bytes or the source.
class Source {
 public:
  static Source resident(Bytes bytes) { return Source(std::move(bytes)); }
  static Source lazy(std::shared_ptr<const LazyByteSource> src) { return Source(std::move(src)); }

  bool is_resident() const { return std::holds_alternative<Bytes>(v_); }
  // The resident bytes, or null for a lazy source.
  const Bytes* resident_bytes() const { return std::get_if<Bytes>(&v_); }
  // The lazy source, or null for a resident one.
  const std::shared_ptr<const LazyByteSource>* lazy_source() const {
    return std::get_if<std::shared_ptr<const LazyByteSource>>(&v_);
  }
  // The size as known now (resident: the buffer's length; lazy: the source's size()).
  uint64_t size() const;

  // The bytes [start, end), blocking the calling thread when a lazy read must wait.
  Result<Bytes, LazyByteSourceError> get_range(uint64_t start, uint64_t end) const;
  // The bytes [start, end) when they can be had without waiting.
  std::optional<Bytes> try_get_range_sync(uint64_t start, uint64_t end) const;
  // One buffer per range, in input order, or the first error. Ranges served
  // synchronously are served at once; the rest are read with at most `max_in_flight`
  // reads at a time. Ranges are not merged (see get_ranges_coalesced).
  Result<std::vector<Bytes>, LazyByteSourceError> get_ranges_parallel(
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
      size_t max_in_flight = kMaxParallelRangeReads) const;
  // Coalesces the ranges (RangeCoalescePlan), reads the merged spans in parallel and
  // cuts them back into one buffer per input range.
  Result<std::vector<Bytes>, LazyByteSourceError> get_ranges_coalesced(
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t max_gap, uint64_t max_waste,
      size_t max_in_flight = kMaxParallelRangeReads) const;

 private:
  explicit Source(Bytes b) : v_(std::move(b)) {}
  explicit Source(std::shared_ptr<const LazyByteSource> s) : v_(std::move(s)) {}
  std::variant<Bytes, std::shared_ptr<const LazyByteSource>> v_;
};

// Groups of neighbouring ranges to fetch together, and where each input range lies in
// its group. A range joins the last group when it overlaps or touches it, or when the
// gap is at most max_gap and the group's unrequested bytes stay within max_waste.
class RangeCoalescePlan {
 public:
  struct Assignment {
    size_t group = 0;     // index into groups()
    uint64_t offset = 0;  // the range's start within its group
    uint64_t len = 0;     // the range's length
    bool operator==(const Assignment&) const = default;
  };

  static RangeCoalescePlan build(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t max_gap,
                                 uint64_t max_waste);

  // The merged ranges [start, end), ascending and disjoint.
  const std::vector<std::pair<uint64_t, uint64_t>>& groups() const { return groups_; }
  // One entry per input range, in input order.
  const std::vector<Assignment>& assignments() const { return assignments_; }
  // Cuts one fetched buffer per group back into one buffer per input range (no copy).
  // A missing or short group buffer is a ShortRead naming that group.
  Result<std::vector<Bytes>, LazyByteSourceError> split_fetched(const std::vector<Bytes>& fetched) const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> groups_;
  std::vector<Assignment> assignments_;
};

}  // namespace korvel::superfile::lazy_source
