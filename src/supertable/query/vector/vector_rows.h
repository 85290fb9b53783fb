// Rows as a superfile's vector region numbers them. A superfile with one region per
// column numbers its vectors by body row, so body-row sets (filter candidates, deleted
// rows) allow or deny vectors as they are. A cell-packed superfile numbers its vectors
// cell by cell (a row replicated into several cells once per cell) while its body keeps
// id order, so a body-row set is carried over by stable id: the body ids of the rows,
// then every vector whose inline stable id is one of them.
//
// Blocking (id reads may wait for storage; decodes run on the given pool); safe from
// many threads at once.
#pragma once
#include <roaring/roaring.hh>

#include <span>
#include <string_view>

#include "runtime_metrics/op_stats.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/table_error.h"
#include "utils/int128.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}
namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::supertable::query::vector {

using error::QueryError;

// Whether the entry's vectors are numbered apart from its body rows.
bool vectors_numbered_apart(const manifest::SuperfileEntry& entry);

// The vector rows of the region that hold one of `sorted_ids` (ascending, unique).
// Internal "cell-packed superfile {} holds no inline stable ids" when the region cannot
// name its vectors.
Result<::Roaring, QueryError> vector_rows_holding_ids(const superfile::reader::SuperfileReader& opened,
                                                      const manifest::SuperfileEntry& entry,
                                                      std::span<const StableId> sorted_ids);

// The vector rows of `body_rows`: the same bitmap unless the entry's vectors are numbered
// apart, else carried over by stable id.
Result<::Roaring, QueryError> vector_rows_of_body_rows(const superfile::reader::SuperfileReader& opened,
                                                       const manifest::SuperfileEntry& entry,
                                                       const ::Roaring& body_rows, runtime_bridge::CpuPool* pool,
                                                       const runtime_metrics::op_stats::CollectorRef& stats);

}  // namespace korvel::supertable::query::vector
