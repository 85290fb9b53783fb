// The rows of one superfile that hold any of a list of dictionary values (the terms a
// contains filter expanded to): postings are fetched in batches of at most 8 MiB, their
// documents set in one row bitset, and the bitset turned into row numbers through the
// region's doc-map. Bulk memory is reserved on the connection budget before it is held
// ("row bitset" for the call, "postings" per batch) and released on every path out.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "memory/connection_memory_budget.h"
#include "superfile/fts/reader/fts_reader.h"

class Roaring;

namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::superfile::fts::reader {

inline constexpr uint64_t kUnionBatchBytes = 8u << 20;

// Added to by union_rows.
struct UnionCounters {
  uint64_t bytes_fetched = 0;
  uint64_t ranges_fetched = 0;
  uint64_t cpu_ns = 0;
};

// Splits postings ranges (their lengths, in order) into batches: leading ranges while
// the running total stays within `limit`, at least one per batch. Returns batch sizes.
std::vector<size_t> plan_union_batches(std::span<const uint64_t> lengths, uint64_t limit = kUnionBatchBytes);

// Rows holding any value of `column_id`; the union jobs run on `pool` (default when null).
Result<::Roaring, FtsError> union_rows(const FtsReader& reader, uint32_t column_id,
                                       const std::vector<utils::terms::DictEntry>& values,
                                       const std::shared_ptr<memory::ConnectionMemoryBudget>& budget,
                                       UnionCounters& counters, runtime_bridge::CpuPool* pool);

// The rows of the set bits and of the inline documents (mapped through `doc_map` where it
// reaches); a document at or past `n_docs` is malformed.
Result<::Roaring, FtsError> rows_of(std::span<uint64_t> bitset, std::span<const uint32_t> inline_docs, uint32_t n_docs,
                                    const std::vector<uint32_t>* doc_map);

}  // namespace korvel::superfile::fts::reader
