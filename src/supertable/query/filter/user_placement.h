// User placement of vector hits: hits found in the hidden vector index's cell superfiles
// name rows of the hidden table, which holds vectors but not the scalar columns. Before
// projected columns can be read, each such hit is re-expressed as (user superfile, local
// doc id) by its stable id: dense user superfiles by arithmetic, gapped ones through a
// per-superfile sorted id index built once and kept in the table options' placement
// cache until the superfile leaves the manifest. Hits of rows deleted from the user
// table (still lingering in hidden cells) are dropped.
//
// Blocking; the cache lock is held only to prune the map and take cells, never across
// an index build, and each superfile's index is built once however many queries ask.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "supertable/query/superfile_hit.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/table_error.h"

namespace korvel::supertable::query::filter {

using error::QueryError;

// A user superfile's stable ids, ascending, with the local doc id of each beside it.
struct GappedPlacementIndex {
  std::vector<manifest::Int128> ids;
  std::vector<uint32_t> rows;
  // The local doc id of `id`, or none.
  std::optional<uint32_t> find(manifest::Int128 id) const;
};

// Builds the index of one user superfile from its id column.
Result<std::shared_ptr<const GappedPlacementIndex>, QueryError> build_gapped_placement_index(
    const table::SupertableReader& reader, const manifest::SuperfileEntry& entry);

// The hits placed in the user table, in input order, deleted ones left out. Hits that
// already name a user superfile pass unchanged.
Result<std::vector<SuperfileHit>, QueryError> user_placement_for_scalar_resolve(const table::SupertableReader& reader,
                                                                               std::span<const SuperfileHit> hits);

}  // namespace korvel::supertable::query::filter
