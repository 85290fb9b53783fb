// The engine's own check of the filters written over a search function's result: each
// filter that reads only the call's columns (and not the column decided by ranking) is
// copied with its column references turned into positions of a chunk of those columns,
// and evaluated by the engine's expression executor over the search's candidate rows.
// So a search keeps exactly the rows the engine would keep after it, whatever the filter
// holds (NaN ordering, collations, functions, casts), and hints only narrow candidates.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "supertable/query/sql/sql_table_source.h"

namespace korvel::supertable::query::sql::duck {

// A copy of a filter with each column reference turned into a reference to the column's
// position, and whether it reads the column the call decides by ranking.
struct CheckableCopy {
  duckdb::unique_ptr<duckdb::Expression> expr;  // null: none can be made
  bool reads_ranked = false;
};

// The copy of `filter`, offered the call's scan `get` over `columns` columns whose
// column `ranked` (none: -1) the ranking decides; none when the filter reads anything but
// the call's own columns, or holds what cannot be run a second time alike (volatile
// calls, parameters).
CheckableCopy checkable_copy(const duckdb::Expression& filter, const duckdb::LogicalGet& get, int columns, int ranked);

// The check of the conjunction of `copies` (made by checkable_copy) over the columns the
// engine reads as `bound`, run in `context`, which outlives every run of it; null when
// there is none, or a column's layout is not what its filter was bound with.
std::shared_ptr<RowCheck> row_check(duckdb::ClientContext& context,
                                    const std::vector<duckdb::unique_ptr<duckdb::Expression>>& copies,
                                    const std::shared_ptr<arrow::Schema>& bound);

}  // namespace korvel::supertable::query::sql::duck
