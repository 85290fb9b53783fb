// Whole-table aggregates answered from the manifest's per-superfile statistics, so a
// statement such as `SELECT count(*), sum(n), max(n) FROM t` or `SELECT tag, count(*)
// FROM t GROUP BY tag` opens no superfile.
//
// An answer is given only where the statistics settle it exactly as a scan would:
// every superfile clean (the caller checks the tombstones), every record present and of
// the column's current type (a retyped column's older records are not), integer columns
// for sums, averages, minima and maxima (a float sum depends on the order of addition,
// and floating minima meet NaN), value counts without nulls for groups, no sum past the
// 64-bit range, and no average whose running sum the engine would round. Anything else
// gives none, and the caller scans.
#pragma once
#include <arrow/type_fwd.h>

#include <functional>
#include <optional>
#include <set>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/query/sql/sql_table_source.h"

namespace korvel::supertable::query::sql {

// `entries` are every superfile of `snapshot`, none with a deleted row; `stored` the
// table's stored schema (column types).
std::optional<CoveredRows> covered_from_statistics(const manifest::ManifestSnapshot& snapshot,
                                                   const manifest::EntryList& entries, const arrow::Schema& stored,
                                                   const CoveredRequest& request);

// A request with a range: superfiles whose statistics put the range column wholly
// outside it are left out, those wholly inside it (no null in the column, no deleted
// row) are folded from their statistics, and the rest form the residual the engine
// scans through `restrict`. A lone count(*) is answered from the column's value counts
// where every superfile holds them. None when nothing is settled by statistics.
using RestrictTo = std::function<std::shared_ptr<const SqlTableSource>(manifest::EntryList)>;
std::optional<CoveredAnswer> covered_range(const manifest::ManifestSnapshot& snapshot,
                                           const manifest::EntryList& entries,
                                           const std::set<manifest::SuperfileId>& unclean,
                                           const arrow::Schema& stored, const CoveredRequest& request,
                                           const RestrictTo& restrict);

// What the manifest says of column `column` of `stored` over every superfile of
// `snapshot`: bounds and nulls for integer (not unsigned 64-bit), date and decimal
// columns whose every superfile records them in the column's current type; the distinct
// estimate of every column whose superfiles all carry its sketch; the id column's span
// from the entries' id ranges. None when nothing is known. Float bounds are left out:
// they pass over NaN, which the engine orders above every number.
// Without `distinct`, the sketches are not merged and the estimate is left out.
std::optional<ColumnStatistics> column_statistics(const manifest::ManifestSnapshot& snapshot,
                                                  const arrow::Schema& stored, int column, bool distinct = true);

// The distinct-value estimate of the merged sketches of `field_id` over `entries`; none
// when an entry lacks a sketch of the standard size.
std::optional<uint64_t> scalar_distinct(const manifest::EntryList& entries, uint32_t field_id);

}  // namespace korvel::supertable::query::sql
