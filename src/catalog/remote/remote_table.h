// RemoteTable: a table served by the hosted service, the second implementation of the
// table interface beside the local handle. Each operation is one request through the
// connection's RemoteCatalog, or is refused before any request when the wire cannot
// carry it (source names, tokenize, bulk loads, maintenance, tuning, BM25
// overrides and search scopes). Inputs that would be wrong anywhere (non-finite query vectors, rows that
// do not fit the schema, over-long predicates) are refused locally too.
//
// Immutable and shared: any number of threads may call it; each call makes its own
// request. The schema is fixed when the object is built and never refreshed; there is
// no client-side writer lock, concurrent writes are the service's affair.
#pragma once
#include <memory>
#include <string>

#include "catalog/remote/remote_catalog.h"
#include "catalog/table.h"

namespace korvel::catalog::remote {

class RemoteTable final : public table::Table {
 public:
  RemoteTable(std::string name, std::shared_ptr<const RemoteCatalog> catalog, std::shared_ptr<arrow::Schema> schema)
      : name_(std::move(name)), catalog_(std::move(catalog)), schema_(std::move(schema)) {}

  const std::string& name() const { return name_; }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  // The service's results carry the default id column.
  std::string id_column() const override;
  Result<void, KorvelError> append(const std::shared_ptr<arrow::RecordBatch>& batch) const override;
  Result<void, KorvelError> append_named(const std::shared_ptr<arrow::RecordBatch>& batch,
                                         std::string_view source_name) const override;
  Result<void, KorvelError> append_rows(const table::Rows& rows) const override;
  Result<void, KorvelError> append_rows_named(const table::Rows& rows, std::string_view source_name) const override;
  Result<table::Batches, KorvelError> bm25_search(const table::Bm25Request& request) const override;
  Result<table::Batches, KorvelError> token_match(const table::TokenMatchRequest& request) const override;
  Result<table::Batches, KorvelError> exact_match(const table::ExactMatchRequest& request) const override;
  Result<uint64_t, KorvelError> count(const table::CountRequest& request) const override;
  Result<std::vector<std::string>, KorvelError> tokenize(std::string_view column,
                                                         std::string_view text) const override;
  Result<table::Batches, KorvelError> vector_search(const table::VectorRequest& request) const override;
  Result<table::Batches, KorvelError> hybrid_search(const table::HybridRequest& request) const override;
  Result<uint64_t, KorvelError> hydrate(std::shared_ptr<arrow::RecordBatchReader> reader,
                                        uint64_t target_rows) const override;
  // Compaction of a hosted table is the service's: always NoStorage.
  Result<supertable::optimize::OptimizeReport, supertable::error::OptimizeError> optimize(
      const supertable::optimize::CompactOptions& options) const override;
  Result<supertable::gc::GcReport, supertable::error::GcError> gc(supertable::gc::Grace grace) const override;
  // A hosted table's storage is the service's: the reindex methods are always NoStorage.
  Result<supertable::reindex::ReindexReport, supertable::error::ReindexError> reindex(
      const supertable::reindex::ReindexOptions& options) const override;
  Result<supertable::reindex::StalenessReport, supertable::error::ReindexError> index_staleness(
      const supertable::reindex::ReindexOptions& options) const override;
  Result<std::vector<supertable::reindex::PlannedRepair>, supertable::error::ReindexError> reindex_plan(
      const supertable::reindex::ReindexOptions& options) const override;
  Result<table::MutationStats, KorvelError> delete_where(std::string_view predicate) const override;
  Result<table::MutationStats, KorvelError> update_where(
      std::string_view predicate, const std::shared_ptr<arrow::RecordBatch>& new_rows) const override;
  Result<table::MutationStats, KorvelError> update_rows_where(std::string_view predicate,
                                                              const table::Rows& rows) const override;
  // Holds a pointer to this RemoteTable (const RemoteTable*).
  std::any as_any() const override { return this; }

 private:
  Result<std::shared_ptr<arrow::RecordBatch>, KorvelError> rows_to_batch(std::string_view op,
                                                                         const table::Rows& rows) const;
  Result<table::Batches, KorvelError> search(std::string_view op, nlohmann::json body) const;
  Result<table::MutationStats, KorvelError> mutate(std::string_view op, std::string_view predicate,
                                                   const std::shared_ptr<arrow::RecordBatch>& new_rows) const;

  std::string name_;
  std::shared_ptr<const RemoteCatalog> catalog_;
  std::shared_ptr<arrow::Schema> schema_;
};

// The counts of an update or delete reply: `matched`, `n_tombstoned` and `n_not_found`,
// each an unsigned JSON integer; the first missing one is Backend
// "{op} response missing `{key}`".
Result<table::MutationStats, KorvelError> parse_mutation_stats(std::string_view op, const Reply& reply);

}  // namespace korvel::catalog::remote
