/*
 * Turns a superfile entry and a partition strategy into the byte key stored in the entry's
 * partition_key. partition_incoming drives the work: for each entry it calls assign_partition to
 * pick a typed bucket or cell, then encode_partition_key to flatten it. Hash and vector strategies
 * trust a hint the entry already carries, ingestion time uses a clock, and time ranges are
 * computed from the column's min and max statistics. No state is kept between calls, and problems
 * come back as ManifestError values.
 */
#include "supertable/manifest/partition.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <chrono>

#include "supertable/manifest/encoding/decode_error.h"

namespace korvel::supertable::manifest::partition {

namespace {

using ME = ManifestError;

ME boundary(std::string text) { return ME::make(ME::Kind::PartitionBoundary, std::move(text)); }

// Division rounding toward minus infinity, where plain C++ division rounds toward zero.
// floor_div(-1, 3600) starts with q = 0 and remainder -1; the signs differ, so the result is -1.
// Without that step, times just before and just after the epoch would share bucket 0. b must not
// be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The data type as the debug rendering names it ("Int64", "Utf8", "Float64", ...).
std::string type_debug(const arrow::DataType& t) {
  // Only the error path of downcast_i64 uses these names, so they shape message text and not
  // partitioning.
  switch (t.id()) {
    case arrow::Type::BOOL: return "Boolean";
    case arrow::Type::INT8: return "Int8";
    case arrow::Type::INT16: return "Int16";
    case arrow::Type::INT32: return "Int32";
    case arrow::Type::INT64: return "Int64";
    case arrow::Type::UINT8: return "UInt8";
    case arrow::Type::UINT16: return "UInt16";
    case arrow::Type::UINT32: return "UInt32";
    case arrow::Type::UINT64: return "UInt64";
    case arrow::Type::HALF_FLOAT: return "Float16";
    case arrow::Type::FLOAT: return "Float32";
    case arrow::Type::DOUBLE: return "Float64";
    case arrow::Type::STRING: return "Utf8";
    case arrow::Type::LARGE_STRING: return "LargeUtf8";
    case arrow::Type::BINARY: return "Binary";
    case arrow::Type::LARGE_BINARY: return "LargeBinary";
    case arrow::Type::DATE32: return "Date32";
    case arrow::Type::DATE64: return "Date64";
    default: return t.ToString();
  }
}

}  // namespace

// The bytes carry no tag, so both width and byte order are part of the stored format. A negative
// time bucket is written as two's complement: -1 becomes eight 0xFF bytes. Every alternative
// writes at least two bytes, so an encoded key can't be mistaken for the empty, unassigned one.
std::string encode_partition_key(const PartitionKey& key) {
  std::string out;
  if (auto* t = std::get_if<TimeBucket>(&key)) utils::le::put_u64(out, static_cast<uint64_t>(t->value));
  else if (auto* h = std::get_if<HashBucket>(&key)) utils::le::put_u32(out, h->value);
  else if (auto* r = std::get_if<RangeIndex>(&key)) {
    // Low byte first: 0x0102 is stored as 02 01.
    out.push_back(static_cast<char>(r->value & 0xFF));
    out.push_back(static_cast<char>(r->value >> 8));
  } else if (auto* c = std::get_if<Cell>(&key)) utils::le::put_u32(out, c->value);
  return out;
}

Result<int64_t, ME> downcast_i64(const arrow::Array& a, std::string_view column, const SuperfileEntry& e) {
  // The length test has to come first, because IsNull(0) on an empty array would look at a slot
  // that doesn't exist.
  if (a.length() == 0 || a.IsNull(0))
    return unexpected(boundary(fmt::format(
        "TimeRange strategy: superfile {} column {:?} stats array is empty or null at index 0", e.superfile_id.to_string(),
        std::string(column))));
  // The type id is checked before each static_cast, which does no checking of its own. Timestamps
  // come back in their own unit; stat_seconds does the scaling.
  switch (a.type_id()) {
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(a).Value(0);
    case arrow::Type::TIMESTAMP: return static_cast<const arrow::TimestampArray&>(a).Value(0);
    default:
      return unexpected(boundary(
          fmt::format("TimeRange strategy: superfile {} column {:?} has unsupported type {}; expected Int64 or Timestamp*",
                      e.superfile_id.to_string(), std::string(column), type_debug(*a.type()))));
  }
}

namespace {

// Seconds (floor toward minus infinity) of a statistic: Int64 columns hold seconds;
// a timestamp is converted from its own unit, so the granularity always counts seconds.
Result<int64_t, ME> stat_seconds(const arrow::Array& a, std::string_view column, const SuperfileEntry& e) {
  KORVEL_TRY_ASSIGN(int64_t v, downcast_i64(a, column, e));
  if (a.type_id() != arrow::Type::TIMESTAMP) return v;
  // Flooring matters for instants before 1970: -1500 ms becomes -2 s, where truncation would give
  // -1 s and could move the value into a later bucket.
  switch (static_cast<const arrow::TimestampType&>(*a.type()).unit()) {
    case arrow::TimeUnit::SECOND: return v;
    case arrow::TimeUnit::MILLI: return floor_div(v, 1000);
    case arrow::TimeUnit::MICRO: return floor_div(v, 1000000);
    case arrow::TimeUnit::NANO: return floor_div(v, 1000000000);
  }
  return v;
}

}  // namespace

// Tests the strategy alternatives one by one; whatever remains is taken as TimeRange by std::get,
// which throws for any other alternative. A new strategy therefore needs its own branch above that
// line.
Result<PartitionKey, ME> assign_partition(const SuperfileEntry& e, const list::PartitionStrategy& strategy,
                                          const FieldIdResolver& field_id, std::optional<int64_t> now_secs) {
  const std::string sid = e.superfile_id.to_string();
  if (auto* h = std::get_if<list::Hash>(&strategy)) {
    // With zero or one bucket there is nothing to choose, so the entry goes to bucket 0 and needs
    // no hint.
    if (h->n_buckets <= 1) return HashBucket{0};
    if (!e.partition_hint)
      return unexpected(boundary(fmt::format(
          "Hash{{n_buckets:{}}} strategy requires pre-sharded superfiles; SuperfileEntry.partition_hint must be "
          "Some(bucket) (superfile {})",
          h->n_buckets, sid)));
    uint32_t hint = static_cast<uint32_t>(*e.partition_hint);
    // Valid buckets run from 0 to n_buckets - 1: with 8 buckets, hint 7 passes and 8 is refused.
    if (hint >= h->n_buckets)
      return unexpected(boundary(
          fmt::format("Hash{{n_buckets:{}}} got partition_hint={} (out of range)", h->n_buckets, hint)));
    return HashBucket{hint};
  }
  if (std::holds_alternative<list::ColumnRange>(strategy))
    return unexpected(boundary(
        "ColumnRange partition assignment lands in a follow-up; no writer currently emits ColumnRange-partitioned "
        "commits"));
  if (auto* v = std::get_if<list::VectorCell>(&strategy)) {
    uint32_t n_cells = v->clusters.n_cent();
    if (!e.partition_hint)
      return unexpected(boundary(fmt::format(
          "VectorCell{{n_cells:{}}} requires pre-sharded superfiles; partition_hint must be Some(shard_id or cell_id) "
          "(superfile {})",
          n_cells, sid)));
    uint32_t hint = static_cast<uint32_t>(*e.partition_hint);
    // A multi-cell pack's hint is not compared with n_cells. Only the reserved incoming value is
    // refused, since its key would equal that of the incoming cell.
    if (e.vector_layout == VectorLayout::MultiCellIvf) {
      if (hint == kIncomingCell)
        return unexpected(boundary(
            fmt::format("VectorCell multi-cell pack cannot use INCOMING partition_hint (superfile {})", sid)));
      return Cell{hint};
    }
    // The incoming value lies far above a normal cell count, so it is accepted explicitly before
    // the range test. With 16 cells, hints 0 to 15 and 0xFFFFFFFF pass, while 16 fails.
    if (hint == kIncomingCell || hint < n_cells) return Cell{hint};
    return unexpected(boundary(
        fmt::format("VectorCell{{n_cells:{}}} got partition_hint={} (out of range)", n_cells, hint)));
  }
  if (auto* it = std::get_if<list::IngestionTime>(&strategy)) {
    // Also keeps zero from reaching the division below.
    if (it->granularity_secs < 1)
      return unexpected(boundary(
          fmt::format("IngestionTime granularity_secs must be > 0; got {}", it->granularity_secs)));
    int64_t now;
    // A caller-supplied time makes the result repeatable; otherwise the clock is read on each
    // call.
    if (now_secs) {
      now = *now_secs;
    } else {
      auto since = std::chrono::system_clock::now().time_since_epoch();
      if (since.count() < 0) return unexpected(boundary("failed to get current system time"));
      now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    }
    // The key is the bucket's index, not its start time: 7250 s at a granularity of 3600 gives 2.
    return TimeBucket{now / it->granularity_secs};
  }
  const auto& t = std::get<list::TimeRange>(strategy);
  if (t.granularity_secs <= 0)
    return unexpected(boundary(fmt::format("TimeRange granularity_secs must be > 0; got {}", t.granularity_secs)));
  // An empty resolver is tested first because calling an empty std::function throws. A missing
  // resolver, an unknown column and absent statistics all end in the same error below.
  auto fid = field_id ? field_id(t.column) : std::nullopt;
  auto st = fid ? e.scalar_stats.find(*fid) : e.scalar_stats.end();
  if (st == e.scalar_stats.end() || !st->second.min || !st->second.max)
    return unexpected(boundary(
        fmt::format("TimeRange strategy: superfile {} has no scalar_stats for column {:?}", sid, t.column)));
  KORVEL_TRY_ASSIGN(int64_t lo, stat_seconds(*st->second.min, t.column, e));
  KORVEL_TRY_ASSIGN(int64_t hi, stat_seconds(*st->second.max, t.column, e));
  // Both ends of the value range must land in one bucket, because an entry has a single key. With
  // a granularity of 86400, 86400 to 172799 lies wholly in bucket 1, while a maximum of 172800
  // reaches bucket 2 and is refused.
  int64_t b0 = floor_div(lo, t.granularity_secs), b1 = floor_div(hi, t.granularity_secs);
  if (b0 != b1)
    return unexpected(boundary(fmt::format(
        "superfile {} column {:?} [{}, {}] spans buckets {}..={}; reduce commit_threshold_size_mb or flush at "
        "granularity boundaries",
        sid, t.column, lo, hi, b0, b1)));
  return TimeBucket{b0};
}

// Output keeps the input order, and the input entries stay unchanged. The first failing entry ends
// the call with its error, so the caller gets either all entries partitioned or none.
Result<std::vector<SuperfileEntry>, ME> partition_incoming(const std::vector<SuperfileEntry>& entries,
                                                           const list::PartitionStrategy& strategy,
                                                           const FieldIdResolver& field_id,
                                                           std::optional<uint64_t> commit_version,
                                                           std::optional<int64_t> now_secs) {
  std::vector<SuperfileEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (!e.partition_key.empty())
      return unexpected(ME::make(ME::Kind::AlreadyPartitioned, 
          fmt::format("superfile {} arrived with a partition_key already set", e.superfile_id.to_string())));
    KORVEL_TRY_ASSIGN(auto key, assign_partition(e, strategy, field_id, now_secs));
    SuperfileEntry n = e;
    n.partition_key = encode_partition_key(key);
    // Without a commit version the entry keeps the birth_version it came with.
    if (commit_version) n.birth_version = *commit_version;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace korvel::supertable::manifest::partition
