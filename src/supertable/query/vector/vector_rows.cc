/*
 * Translates row sets into vector row numbers by listing the stable id of each vector in the
 * region and testing it against a sorted id list. Body rows first become such a list through their
 * body ids; entries whose two numberings agree skip all of this.
 */
#include "supertable/query/vector/vector_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/read_errors.h"
#include "supertable/read_error_conversion.h"
#include "utils/int128.h"

namespace korvel::supertable::query::vector {

namespace {

namespace se = superfile::error;

// Every vector row of a cell-packed region: the cells' counts added up.
uint64_t region_rows(const superfile::vector::reader::VectorReader& vr) {
  uint64_t rows = 0;
  for (const auto& c : vr.columns()) rows += c->n_docs;
  return rows;
}

// Position i of the result is the id of vector row i. Ids the reader can already hand over are
// used first; otherwise they are fetched, where a failed fetch is a read error and an absent
// answer the internal error.
Result<std::vector<UInt128>, QueryError> region_ids(const superfile::reader::SuperfileReader& opened,
                                                              const manifest::SuperfileEntry& entry) {
  const auto& vr = opened.vector_reader();
  const auto missing = [&] {
    return QueryError::internal(
        fmt::format("cell-packed superfile SuperfileUri({}) holds no inline stable ids", entry.superfile_id.to_string()));
  };
  if (!vr) return unexpected(missing());
  // Row numbers are 32-bit here and in the bitmap, so the list stops at 2^32 rows.
  const uint64_t n = std::min<uint64_t>(region_rows(*vr), uint64_t{1} << 32);
  std::vector<uint32_t> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), 0u);
  if (auto got = vr->inline_stable_ids_for_locals(all)) return std::move(*got);
  auto fetched = vr->fetch_inline_stable_ids_for_locals(all);
  if (!fetched) return unexpected(from_read(se::ReadError::from_vector(std::move(fetched).error())));
  if (!*fetched) return unexpected(missing());
  return std::move(**fetched);
}

}  // namespace

bool vectors_numbered_apart(const manifest::SuperfileEntry& entry) {
  return entry.vector_layout == manifest::VectorLayout::MultiCellIvf;
}

Result<::Roaring, QueryError> vector_rows_holding_ids(const superfile::reader::SuperfileReader& opened,
                                                      const manifest::SuperfileEntry& entry,
                                                      std::span<const StableId> sorted_ids) {
  ::Roaring out;
  // An empty id list can match nothing, so the region's ids are not read for it.
  if (sorted_ids.empty()) return out;
  KORVEL_TRY_ASSIGN(auto ids, region_ids(opened, entry));
  // Walks the vectors, not the ids, so each replica is found: region ids 7, 9, 7 with the sorted
  // list {7} give rows 0 and 2.
  for (size_t i = 0; i < ids.size(); ++i)
    if (std::binary_search(sorted_ids.begin(), sorted_ids.end(), static_cast<StableId>(ids[i])))
      out.add(static_cast<uint32_t>(i));
  return out;
}

Result<::Roaring, QueryError> vector_rows_of_body_rows(const superfile::reader::SuperfileReader& opened,
                                                       const manifest::SuperfileEntry& entry,
                                                       const ::Roaring& body_rows, runtime_bridge::CpuPool* pool,
                                                       const runtime_metrics::op_stats::CollectorRef& stats) {
  // An empty set needs no translation in either numbering, which spares both id reads.
  if (!vectors_numbered_apart(entry) || body_rows.isEmpty()) return body_rows;
  std::vector<uint32_t> rows(body_rows.cardinality());
  body_rows.toUint32Array(rows.data());
  KORVEL_TRY_ASSIGN(auto ids, fanout::body_ids_for_locals(opened, opened.id_column(), rows, pool, stats));
  // The binary search in vector_rows_holding_ids needs ascending ids; dropping duplicates keeps
  // its list short.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return vector_rows_holding_ids(opened, entry, ids);
}

}  // namespace korvel::supertable::query::vector
