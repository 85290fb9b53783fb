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

#include "supertable/table_error.h"
#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/superfile_entry.h"

namespace korvel::supertable::manifest {

// The table-level manifest error; partitioning raises PartitionBoundary and
// AlreadyPartitioned.
using error::ManifestError;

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
