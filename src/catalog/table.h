// The table interface every caller above the engine reaches a table through, and the
// catalog-level table object that the catalog hands out.
//
// `Table` is implemented by the local table handle (LocalTable below) and, later, by the
// hosted table. An implementation is shared and used from many threads at once: each
// operation takes it as const and carries its own locking; each is synchronous.
// Operations join this interface as the engine layers that carry them out land (writes,
// searches, maintenance); until then they are absent, never faked.
//
// The batches, rows and texts handed to an operation stay the caller's.
//
// `SharedTable`, the catalog-level table object callers hold, wraps one shared Table;
// copies share it and it lives as long as a copy.
#pragma once
#include <arrow/type_fwd.h>
#include <nlohmann/json_fwd.hpp>

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/gc/sweep.h"
#include "supertable/mutations/mutation_error.h"
#include "supertable/optimize/optimize.h"
#include "supertable/reindex/plan.h"
#include "supertable/reindex/run.h"
#include "supertable/query/fts/requests.h"
#include "supertable/query/hybrid/requests.h"
#include "supertable/query/vector/requests.h"
#include "supertable/table/supertable.h"
#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::catalog::table {

using error::KorvelError;
using supertable::mutations::MutationStats;
using supertable::query::fts::Bm25Params;
using supertable::query::fts::Bm25Request;
using supertable::query::fts::CountRequest;
using supertable::query::fts::ExactMatchRequest;
using supertable::query::fts::MatchMode;
using supertable::query::fts::TokenMatchRequest;
using supertable::query::hybrid::HybridRequest;
using supertable::query::vector::VectorFilter;
using supertable::query::vector::VectorRequest;
using supertable::query::vector::VectorSearchTuning;

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
// Output column names in the caller's order; none: the id and the score.
using Projection = std::optional<std::vector<std::string>>;
// One JSON object per row, converted against the table's schema.
using Rows = std::vector<nlohmann::json>;

// Refuses (Query) a delete or update predicate with more than 1024 AND/OR connectives,
// before any table sees it; every implementation runs it first.
Result<void, KorvelError> ensure_predicate_within_connective_cap(std::string_view predicate);

class Table {
 public:
  virtual ~Table() = default;
  // The table's user-facing Arrow schema; cannot fail.
  virtual std::shared_ptr<arrow::Schema> schema() const = 0;
  // The name the table's search results carry their row ids under.
  virtual std::string id_column() const = 0;
  // Each write is one commit: durable and visible when it returns.
  virtual Result<void, KorvelError> append(const std::shared_ptr<arrow::RecordBatch>& batch) const = 0;
  virtual Result<void, KorvelError> append_named(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                 std::string_view source_name) const = 0;
  virtual Result<void, KorvelError> append_rows(const Rows& rows) const = 0;
  virtual Result<void, KorvelError> append_rows_named(const Rows& rows, std::string_view source_name) const = 0;
  // The searches take their request whole (see supertable/query/fts/requests.h).
  // The best k rows by BM25 score, best first.
  virtual Result<Batches, KorvelError> bm25_search(const Bm25Request& request) const = 0;
  // Unranked: every matching row, score 0.0, in no particular order.
  virtual Result<Batches, KorvelError> token_match(const TokenMatchRequest& request) const = 0;
  virtual Result<Batches, KorvelError> exact_match(const ExactMatchRequest& request) const = 0;
  virtual Result<uint64_t, KorvelError> count(const CountRequest& request) const = 0;
  // The column analyzer's tokens of `text`, in order.
  virtual Result<std::vector<std::string>, KorvelError> tokenize(std::string_view column,
                                                                 std::string_view text) const = 0;
  // The k nearest rows of a vector column, closest first; score is a distance. The
  // tuning overrides are left unset by every caller but the benchmark server.
  virtual Result<Batches, KorvelError> vector_search(const VectorRequest& request) const = 0;
  // BM25 and vector rankings fused by reciprocal rank; k bounds each side and the
  // result; score is the fused score, higher is better.
  virtual Result<Batches, KorvelError> hybrid_search(const HybridRequest& request) const = 0;
  // Bulk load of a table without indexes, one superfile per about `target_rows` rows;
  // the rows committed. The reader is taken over.
  virtual Result<uint64_t, KorvelError> hydrate(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                uint64_t target_rows) const = 0;
  // Runs the table's maintenance sequence (see supertable/optimize/optimize.h): merges
  // small and half-deleted superfiles into larger ones among other steps.
  virtual Result<supertable::optimize::OptimizeReport, supertable::error::OptimizeError> optimize(
      const supertable::optimize::CompactOptions& options) const = 0;
  // Deletes the table's storage objects that nothing references and that are older than
  // `grace` (see supertable/gc/sweep.h for what is always kept).
  virtual Result<supertable::gc::GcReport, supertable::error::GcError> gc(supertable::gc::Grace grace) const = 0;
  // Repairs the superfiles whose full-text index is behind (see
  // supertable/reindex/run.h); takes the handle's compaction slot.
  virtual Result<supertable::reindex::ReindexReport, supertable::error::ReindexError> reindex(
      const supertable::reindex::ReindexOptions& options) const = 0;
  // How far the table's full-text indexes are behind, and the repairs a reindex under
  // `options` would make now. Read-only; they run beside any other operation.
  virtual Result<supertable::reindex::StalenessReport, supertable::error::ReindexError> index_staleness(
      const supertable::reindex::ReindexOptions& options) const = 0;
  virtual Result<std::vector<supertable::reindex::PlannedRepair>, supertable::error::ReindexError> reindex_plan(
      const supertable::reindex::ReindexOptions& options) const = 0;
  // Deletes the rows an SQL predicate matches; durable and visible when it returns.
  virtual Result<MutationStats, KorvelError> delete_where(std::string_view predicate) const = 0;
  // Replaces the rows an SQL predicate matches by as many new rows, given as a batch or
  // as JSON rows; the new rows never add columns to the table.
  virtual Result<MutationStats, KorvelError> update_where(std::string_view predicate,
                                                          const std::shared_ptr<arrow::RecordBatch>& new_rows) const = 0;
  virtual Result<MutationStats, KorvelError> update_rows_where(std::string_view predicate, const Rows& rows) const = 0;
  // The implementing object, so a caller can test for one implementation and reach it.
  virtual std::any as_any() const = 0;
};

// A table served by the local engine: forwards to its handle.
class LocalTable final : public Table {
 public:
  explicit LocalTable(supertable::table::Supertable handle) : handle_(std::move(handle)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return handle_.schema(); }
  std::string id_column() const override { return handle_.inner()->options()->id_column; }
  Result<void, KorvelError> append(const std::shared_ptr<arrow::RecordBatch>& batch) const override;
  Result<void, KorvelError> append_named(const std::shared_ptr<arrow::RecordBatch>& batch,
                                         std::string_view source_name) const override;
  Result<void, KorvelError> append_rows(const Rows& rows) const override;
  Result<void, KorvelError> append_rows_named(const Rows& rows, std::string_view source_name) const override;
  Result<Batches, KorvelError> bm25_search(const Bm25Request& request) const override;
  Result<Batches, KorvelError> token_match(const TokenMatchRequest& request) const override;
  Result<Batches, KorvelError> exact_match(const ExactMatchRequest& request) const override;
  Result<uint64_t, KorvelError> count(const CountRequest& request) const override;
  Result<std::vector<std::string>, KorvelError> tokenize(std::string_view column,
                                                         std::string_view text) const override;
  Result<Batches, KorvelError> vector_search(const VectorRequest& request) const override;
  Result<Batches, KorvelError> hybrid_search(const HybridRequest& request) const override;
  Result<uint64_t, KorvelError> hydrate(std::shared_ptr<arrow::RecordBatchReader> reader,
                                        uint64_t target_rows) const override;
  Result<supertable::optimize::OptimizeReport, supertable::error::OptimizeError> optimize(
      const supertable::optimize::CompactOptions& options) const override;
  Result<supertable::gc::GcReport, supertable::error::GcError> gc(supertable::gc::Grace grace) const override {
    return supertable::gc::gc(handle_, grace);
  }
  Result<supertable::reindex::ReindexReport, supertable::error::ReindexError> reindex(
      const supertable::reindex::ReindexOptions& options) const override {
    return supertable::reindex::reindex(handle_, options);
  }
  Result<supertable::reindex::StalenessReport, supertable::error::ReindexError> index_staleness(
      const supertable::reindex::ReindexOptions& options) const override {
    return supertable::reindex::index_staleness(handle_, options);
  }
  Result<std::vector<supertable::reindex::PlannedRepair>, supertable::error::ReindexError> reindex_plan(
      const supertable::reindex::ReindexOptions& options) const override {
    return supertable::reindex::reindex_plan(handle_, options);
  }
  Result<MutationStats, KorvelError> delete_where(std::string_view predicate) const override;
  Result<MutationStats, KorvelError> update_where(std::string_view predicate,
                                                  const std::shared_ptr<arrow::RecordBatch>& new_rows) const override;
  Result<MutationStats, KorvelError> update_rows_where(std::string_view predicate, const Rows& rows) const override;
  // Holds the handle (a supertable::table::Supertable).
  std::any as_any() const override { return handle_; }
  const supertable::table::Supertable& handle() const { return handle_; }

 private:
  supertable::table::Supertable handle_;
};

class SharedTable {
 public:
  explicit SharedTable(std::shared_ptr<const Table> table) : table_(std::move(table)) {}
  static SharedTable from_local(supertable::table::Supertable handle) {
    return SharedTable(std::make_shared<const LocalTable>(std::move(handle)));
  }

  std::shared_ptr<arrow::Schema> schema() const { return table_->schema(); }
  std::string id_column() const { return table_->id_column(); }
  Result<void, KorvelError> append(const std::shared_ptr<arrow::RecordBatch>& batch) const {
    return table_->append(batch);
  }
  Result<void, KorvelError> append_named(const std::shared_ptr<arrow::RecordBatch>& batch,
                                         std::string_view source_name) const {
    return table_->append_named(batch, source_name);
  }
  Result<void, KorvelError> append_rows(const Rows& rows) const { return table_->append_rows(rows); }
  Result<MutationStats, KorvelError> delete_where(std::string_view predicate) const {
    return table_->delete_where(predicate);
  }
  Result<MutationStats, KorvelError> update_where(std::string_view predicate,
                                                  const std::shared_ptr<arrow::RecordBatch>& new_rows) const {
    return table_->update_where(predicate, new_rows);
  }
  Result<MutationStats, KorvelError> update_rows_where(std::string_view predicate, const Rows& rows) const {
    return table_->update_rows_where(predicate, rows);
  }
  Result<void, KorvelError> append_rows_named(const Rows& rows, std::string_view source_name) const {
    return table_->append_rows_named(rows, source_name);
  }
  Result<Batches, KorvelError> bm25_search(const Bm25Request& request) const { return table_->bm25_search(request); }
  Result<Batches, KorvelError> token_match(const TokenMatchRequest& request) const {
    return table_->token_match(request);
  }
  Result<Batches, KorvelError> exact_match(const ExactMatchRequest& request) const {
    return table_->exact_match(request);
  }
  Result<uint64_t, KorvelError> count(const CountRequest& request) const { return table_->count(request); }
  Result<Batches, KorvelError> vector_search(const VectorRequest& request) const {
    return table_->vector_search(request);
  }
  Result<Batches, KorvelError> hybrid_search(const HybridRequest& request) const {
    return table_->hybrid_search(request);
  }

  Result<supertable::optimize::OptimizeReport, supertable::error::OptimizeError> optimize(
      const supertable::optimize::CompactOptions& options) const {
    return table_->optimize(options);
  }
  Result<supertable::gc::GcReport, supertable::error::GcError> gc(supertable::gc::Grace grace) const {
    return table_->gc(grace);
  }
  Result<supertable::reindex::ReindexReport, supertable::error::ReindexError> reindex(
      const supertable::reindex::ReindexOptions& options) const {
    return table_->reindex(options);
  }
  Result<supertable::reindex::StalenessReport, supertable::error::ReindexError> index_staleness(
      const supertable::reindex::ReindexOptions& options) const {
    return table_->index_staleness(options);
  }
  Result<std::vector<supertable::reindex::PlannedRepair>, supertable::error::ReindexError> reindex_plan(
      const supertable::reindex::ReindexOptions& options) const {
    return table_->reindex_plan(options);
  }
  // The local handle behind this table; none for another implementation.
  std::optional<supertable::table::Supertable> local_handle() const {
    auto any = table_->as_any();
    if (const auto* h = std::any_cast<supertable::table::Supertable>(&any)) return *h;
    return std::nullopt;
  }
  const std::shared_ptr<const Table>& table() const { return table_; }

 private:
  std::shared_ptr<const Table> table_;
};

}  // namespace korvel::catalog::table
