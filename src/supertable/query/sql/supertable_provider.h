// SupertableProvider: one table, pinned to one reader's snapshot, as a source of the SQL
// engine. Scans prune superfiles with the pushed filters (manifest statistics, full-text
// summaries and the term index), open the survivors through the table's reader-cache
// tiers in a bounded fan-out, leave out every deleted row (tombstone sidecars), and read
// superfiles written before a rename or retype under the table's current names and types.
//
// SqlSchemas: the two Arrow schemas of a table for SQL. `stored` is what superfile bodies
// hold; `view` is the same with every Utf8/LargeUtf8 column that has no full-text index
// typed Utf8View (its values leave SQL as plain Utf8 again).
//
// The provider holds the reader for its whole life, so one statement reads one snapshot.
// Immutable after construction; scans may run from any thread.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "runtime_metrics/op_stats.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/query/filter/candidate_plan.h"
#include "supertable/query/sql/sql_table_source.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::supertable::query::fts {
struct LocatedTerms;
}
namespace korvel::superfile::reader {
class SuperfileReader;
}
namespace korvel::runtime_bridge {
class CpuPool;
}
class Roaring;

namespace korvel::supertable::query::sql {

struct SqlSchemas {
  std::shared_ptr<arrow::Schema> stored;
  std::shared_ptr<arrow::Schema> view;
  // `stored` and `view` with the few-valued string columns (see `few_valued`) typed
  // dictionary<int32, stored type> and decimals of up to 18 digits Decimal64: what
  // scans read and hand over.
  std::shared_ptr<arrow::Schema> scan;
  std::shared_ptr<arrow::Schema> batches;
};

// Whether string column `column` of `stored` holds few distinct values in every
// superfile (each records its per-value counts): such a column is read and handed to
// the engine dictionary-encoded, its values decoded and hashed once per dictionary.
bool few_valued(const manifest::ManifestSnapshot& snapshot, const arrow::Schema& stored, int column);

// `stored` with each Utf8/LargeUtf8 field not named in `fts_columns` retyped Utf8View;
// names, nullability and metadata (field ids) kept.
std::shared_ptr<arrow::Schema> view_string_schema(const std::shared_ptr<arrow::Schema>& stored,
                                                  const std::unordered_set<std::string>& fts_columns);
// The SQL schemas of a snapshot. Never fails.
std::shared_ptr<const SqlSchemas> build_sql_schemas(const manifest::ManifestSnapshot& snapshot);

// Per full-text column of a scan's candidate plan, where its terms lie in the survivors.
using LocatedColumns = std::unordered_map<std::string, std::shared_ptr<const fts::LocatedTerms>>;

struct ExactScan;

class SupertableProvider final : public SqlTableSource {
 public:
  explicit SupertableProvider(table::SupertableReader reader);

  std::shared_ptr<arrow::Schema> schema() const override { return schemas_->view; }
  std::shared_ptr<arrow::Schema> batch_schema() const override { return schemas_->batches; }
  uint64_t row_estimate() const override;
  std::optional<ColumnStatistics> column_statistics(int column) const override;
  std::optional<ColumnStatistics> column_bounds(int column) const override;
  Result<std::vector<ScanBatch>, QueryError> scan(const ScanRequest& request) const override;
  // From the manifest's statistics (see covered_aggregate.h).
  Result<std::optional<CoveredAnswer>, QueryError> covered_aggregate(const CoveredRequest& request) const override;

  const std::shared_ptr<const SqlSchemas>& schemas() const { return schemas_; }
  // Records that the text check read `read` rows and kept `kept`: the rejected ones are
  // rows materialized for nothing (counted in the creating thread's collector, if any).
  void count_rows_checked(uint64_t read, uint64_t kept) const;
  // The superfiles a scan with these filters visits (after pruning), for inspection.
  Result<manifest::EntryList, QueryError> select_survivors(const std::vector<filter::ExprPtr>& filters) const;

 private:
  // A scan that reads no column: the live rows come from the manifest's row counts and
  // the tombstones alone, without opening a superfile.
  Result<std::vector<ScanBatch>, QueryError> count_only(const manifest::EntryList& survivors) const;
  // Reads the survivors in rounds, in order, until `limit` live rows are held.
  Result<std::vector<ScanBatch>, QueryError> scan_limited(const manifest::EntryList& survivors,
                                                          const std::shared_ptr<arrow::Schema>& out,
                                                          const std::shared_ptr<const filter::CandidatePlan>& plan,
                                                          uint64_t limit) const;
  // Reads the live rows of `survivors` (narrowed by `plan`) in one fan-out.
  // With `deliver`, each superfile's batches go there in survivor order as soon as they
  // and those before them are read, and none are returned.
  Result<std::vector<ScanBatch>, QueryError> scan_entries(
      const manifest::EntryList& survivors, const std::shared_ptr<arrow::Schema>& out,
      const std::shared_ptr<const filter::CandidatePlan>& plan,
      const std::function<Result<void, QueryError>(ScanBatch)>& deliver = {},
      const std::shared_ptr<const LocatedColumns>& located = nullptr,
      const std::shared_ptr<const ExactScan>& exact = nullptr) const;
  // The exact-filter path of a scan with `filters`; null when none applies (or fast
  // paths are off).
  std::shared_ptr<const ExactScan> exact_scan(const std::vector<filter::ExprPtr>& filters,
                                              const filter::FilterColumns& columns) const;
  // One superfile's exact rows under the exact rows slot; none when its index cannot
  // answer (its rows are then not narrowed).
  Result<std::optional<::Roaring>, QueryError> exact_rows_of(const ExactScan& exact,
                                                             const superfile::reader::SuperfileReader& reader,
                                                             const std::optional<::Roaring>& candidates,
                                                             const ::Roaring* deleted,
                                                             runtime_bridge::CpuPool* pool) const;

  // A provider whose scans read only the listed superfiles (the residual of a covered
  // aggregate); it answers no aggregate from statistics itself.
  SupertableProvider(table::SupertableReader reader, std::shared_ptr<const std::set<manifest::SuperfileId>> only);

  table::SupertableReader reader_;
  std::shared_ptr<const SqlSchemas> schemas_;
  std::shared_ptr<const std::set<manifest::SuperfileId>> only_;  // null: every superfile
  runtime_metrics::op_stats::CollectorRef collector_;            // of the creating thread; may be null
};

}  // namespace korvel::supertable::query::sql
