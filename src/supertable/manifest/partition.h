// Partition assignment of incoming superfiles and the byte form of the key each entry
// carries in `partition_key`: the value alone, little-endian, no tag (8 bytes for a time
// bucket, 4 for a hash bucket, 2 for a range index, 4 for a cell); the strategy in force
// tells which kind the bytes hold; empty means not assigned yet.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/superfile_entry.h"

namespace korvel::supertable::manifest {

// The two variants of the table-level manifest error that partitioning raises; a
// minimal stand-in until the table layer's error type lands.
class ManifestError {
 public:
  enum class Kind { PartitionBoundary, AlreadyPartitioned };
  static ManifestError partition_boundary(std::string t) { return {Kind::PartitionBoundary, std::move(t)}; }
  static ManifestError already_partitioned(std::string t) { return {Kind::AlreadyPartitioned, std::move(t)}; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;

 private:
  ManifestError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace korvel::supertable::manifest

namespace korvel::supertable::manifest::partition {

// The reserved incoming cell: rows that belong to no cell yet.
inline constexpr uint32_t kIncomingCell = 0xFFFFFFFFu;

struct TimeBucket { int64_t value; };
struct HashBucket { uint32_t value; };
struct RangeIndex { uint16_t value; };
struct Cell { uint32_t value; };
using PartitionKey = std::variant<TimeBucket, HashBucket, RangeIndex, Cell>;

// Resolves a column name to its field id (0 for the id column), none when unknown.
using FieldIdResolver = std::function<std::optional<uint32_t>(std::string_view)>;

std::string encode_partition_key(const PartitionKey& key);

// The first value of an Int64 or Timestamp statistic, as stored (a count of the
// timestamp's unit).
Result<int64_t, ManifestError> downcast_i64(const arrow::Array& stat, std::string_view column,
                                            const SuperfileEntry& entry);

// `now_secs` overrides the wall clock (seconds since the epoch) for IngestionTime.
Result<PartitionKey, ManifestError> assign_partition(const SuperfileEntry& entry, const list::PartitionStrategy& strategy,
                                                     const FieldIdResolver& field_id,
                                                     std::optional<int64_t> now_secs = std::nullopt);

// The partition step of a commit: refuses entries already partitioned, assigns and
// encodes each key, and replaces `birth_version` with `commit_version` when given.
Result<std::vector<SuperfileEntry>, ManifestError> partition_incoming(
    const std::vector<SuperfileEntry>& entries, const list::PartitionStrategy& strategy, const FieldIdResolver& field_id,
    std::optional<uint64_t> commit_version, std::optional<int64_t> now_secs = std::nullopt);

}  // namespace korvel::supertable::manifest::partition
