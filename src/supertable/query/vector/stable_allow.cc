/*
 * Turns a list of stable ids into per-superfile row sets, picking one side for the whole list: the
 * hidden index when it holds at least one superfile, else the user table. The three-argument form
 * makes that choice and rows_holding does the lookup; the two-argument form only pins the hidden
 * reader first. One result never mixes the two sides, so a caller must read on_hidden before using
 * the keys.
 */
#include "supertable/query/vector/stable_allow.h"

#include "supertable/manifest/manifest_load_error.h"
#include "supertable/table/supertable.h"
#include "utils/int128.h"

namespace korvel::supertable::query::vector {

namespace {

Result<CandidateMap, QueryError> rows_holding(const table::SupertableReader& owner, const manifest::EntryList& files,
                                              std::vector<StableId> ids) {
  auto query = std::make_shared<const filter::AllowBitmapQuery>(owner, std::move(ids),
                                                                runtime_metrics::op_stats::current());
  return fanout_candidate_bitmaps(owner, files, filter::allow_bitmap_work(query));
}

}  // namespace

Result<StableAllowSet, QueryError> prepare_vector_stable_allow(const table::SupertableReader& reader,
                                                               const std::optional<table::SupertableReader>& hidden,
                                                               std::vector<StableId> ids) {
  if (ids.empty()) return StableAllowSet{};
  if (hidden) {
    const auto drained = hidden->snapshot()->get_drained_ranges();
    auto cells = hidden->snapshot()->get_all_superfiles_loaded();
    if (!cells) return unexpected(manifest::to_query_error(cells.error()));
    // Drained ranges with no cells are a contradiction, and falling through to the user table
    // would hide it. No cells and no drained ranges does fall through.
    if (cells->empty() && !drained.intervals().empty())
      return unexpected(QueryError::internal("hidden vector manifest has drained ranges but no hidden superfiles"));
    if (!cells->empty()) {
      KORVEL_TRY_ASSIGN(auto rows, rows_holding(*hidden, *cells, std::move(ids)));
      // The list is known to be non-empty here, so an empty map is an error, not a filter that
      // matches nothing.
      if (rows.empty())
        return unexpected(
            QueryError::internal("stable ids for drained filtered-vector rows did not map to any hidden superfile"));
      return StableAllowSet{std::move(rows), true};
    }
  }
  auto all = reader.snapshot()->get_all_superfiles_loaded();
  if (!all) return unexpected(manifest::to_query_error(all.error()));
  KORVEL_TRY_ASSIGN(auto rows, rows_holding(reader, *all, std::move(ids)));
  return StableAllowSet{std::move(rows), false};
}

Result<StableAllowSet, QueryError> prepare_vector_stable_allow(const table::SupertableReader& reader,
                                                               std::vector<StableId> ids) {
  // Checked here as well, so that an empty list pins no hidden reader.
  if (ids.empty()) return StableAllowSet{};
  std::optional<table::SupertableReader> hidden;
  if (const auto& companion = reader.handle()->hidden_index()) hidden.emplace(companion->pinned_reader());
  return prepare_vector_stable_allow(reader, hidden, std::move(ids));
}

}  // namespace korvel::supertable::query::vector
