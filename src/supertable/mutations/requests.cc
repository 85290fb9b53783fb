/*
 * Carries out one delete or update per call: take the table's MutationWriter, queue the mutation,
 * commit it and return its stats. JSON rows are first turned into a record batch and then follow
 * the same path as update_where. Errors are converted to KorvelError and given the name of the
 * operation as context on the way out.
 */
#include "supertable/mutations/requests.h"

#include <arrow/api.h>
#include <nlohmann/json.hpp>

#include "dynamic/rows.h"
#include "supertable/mutations/mutation_writer.h"

namespace korvel::supertable::mutations {

namespace {
KorvelError failed(std::string_view op, const MutationError& e) { return to_korvel(e).with_context(op); }

// One queued mutation committed on its own: its stats, or the commit's error.
Result<MutationStats, KorvelError> commit_one(MutationWriter& w, std::string_view op) {
  auto done = w.commit();
  if (!done) return unexpected(to_korvel(done.error()).with_context(op));
  return single_outcome(*done);
}
}  // namespace

// Looks at the first entry alone, which suffices here because the callers above commit after
// queuing a single mutation.
Result<MutationStats, KorvelError> single_outcome(const std::vector<MutationStats>& outcome) {
  if (outcome.empty()) return unexpected(KorvelError::backend("commit produced no mutation outcome"));
  return outcome.front();
}

Result<MutationStats, KorvelError> delete_where(const table::Supertable& table, std::string_view predicate) {
  auto w = MutationWriter::acquire(table);
  if (!w) return unexpected(error::to_korvel(w.error()).with_context("delete"));
  if (auto queued = w->delete_where(predicate); !queued) return unexpected(failed("delete", queued.error()));
  return commit_one(*w, "delete");
}

Result<MutationStats, KorvelError> update_where(const table::Supertable& table, std::string_view predicate,
                                                const std::shared_ptr<arrow::RecordBatch>& new_rows) {
  auto w = MutationWriter::acquire(table);
  if (!w) return unexpected(error::to_korvel(w.error()).with_context("update"));
  // The value returned is compared with zero below to decide whether a commit is needed; a queuing
  // error returns before any commit.
  auto queued = w->update_where(predicate, new_rows);
  if (!queued) return unexpected(failed("update", queued.error()));
  // Nothing matched: nothing was queued, so there is nothing to commit.
  if (*queued == 0) return MutationStats{};
  return commit_one(*w, "update");
}

Result<MutationStats, KorvelError> update_rows_where(const table::Supertable& table, std::string_view predicate,
                                                     const std::vector<nlohmann::json>& rows) {
  // Conversion comes before the writer is acquired, so malformed rows fail without taking it. Such
  // an error carries the context "update_rows", while later ones carry "update" from update_where.
  auto batch = dynamic::rows_to_batch(rows, *table.current()->table_schema());
  if (!batch) return unexpected(error::to_korvel(error::BuildError::schema(std::move(batch).error())).with_context("update_rows"));
  return update_where(table, predicate, *batch);
}

}  // namespace korvel::supertable::mutations
