// Serving a hidden-index vector query from the table's resident index: an HNSW graph
// or a 4-bit flat index over every row of the index, published by maintenance as a
// content-addressed blob that the snapshot's manifest names.
//
// The index is hydrated once per blob and table options and kept in the options'
// resident slot; a blob that failed its hash or decode is remembered by uri and not
// fetched again, and a storage failure is retried only after a doubling back-off, so a
// broken blob costs one warning rather than a download per query. Every reason the
// index cannot serve is an IndexOutcome the driver turns into IVF serving; only a
// dropped pool job is an error. Blocking; the walk and scan run on the reader pool.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "supertable/query/vector/resident_availability.h"
#include "supertable/query/vector/topk_merge.h"
#include "supertable/slow_vector_state/resident_index.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::supertable::query::vector {

using error::QueryError;

// The resident index the reader's snapshot names, or none (no pointer, no storage, a
// remembered failure, or a failed hydration, which is logged).
std::shared_ptr<const slow_vector_state::ResidentVectorIndex> resident_vector_index(
    const table::SupertableReader& reader);

// The k nearest rows by the resident graph; `probe` overrides the search width.
Result<IndexOutcome<Hits>, QueryError> hnsw_search(const table::SupertableReader& reader, std::string_view column,
                                                   std::span<const float> query, size_t k,
                                                   std::optional<uint64_t> probe);

// The k nearest rows by the resident flat index (Cosine columns only).
Result<IndexOutcome<Hits>, QueryError> flat_search(const table::SupertableReader& reader, std::string_view column,
                                                   std::span<const float> query, size_t k);

// The search width of a graph walk for k: the override, else `configured` when not 0,
// else the stamped (k, ef) table (first pair with k_i >= k, else the last), else the
// graph's default; never below `w`.
uint64_t hnsw_search_width(std::optional<uint64_t> probe, uint64_t configured,
                           std::span<const std::pair<uint32_t, uint32_t>> ef_by_k, uint64_t default_ef, size_t k,
                           uint64_t w);

}  // namespace korvel::supertable::query::vector
