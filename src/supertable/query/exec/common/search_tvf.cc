/*
 * Runs ranked searches deep enough that k rows pass the SQL filters written over their result. A
 * fetch gives the best hits down to a depth, the hits are resolved to rows, the filters test those
 * rows, and the fetch is repeated deeper while fewer than k pass and the bound allows it. The
 * exact variant follows a run that fell short with a second one, over just the matching rows or
 * down to the whole table. SearchCall::run ties this to the SQL engine: it passes on the pushed
 * filters, takes the rows from its subclass and charges their memory.
 */
#include "supertable/query/exec/common/search_tvf.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/util/byte_size.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "supertable/query/exec/common/exact_scope.h"
#include "supertable/query/exec/common/hit_resolution.h"
#include "supertable/query/fanout/stable_ids.h"
#include "utils/ascii.h"

namespace korvel::supertable::query::exec::common {

namespace {

constexpr uint64_t kMinFillDepth = 10'000;
constexpr uint64_t kMaxFillDepth = 100'000;
constexpr uint64_t kFillWidening = 64;

uint64_t total_docs(const table::SupertableReader& reader) {
  uint64_t total = 0;
  auto all = reader.snapshot()->get_all_superfiles_loaded();
  // With the largest value the final min in fill_max_depth changes nothing, and a fill that falls
  // short still counts as having documents unseen.
  if (!all) return std::numeric_limits<uint64_t>::max();  // unknown: let the caps decide
  for (const auto& e : *all) total += e->n_docs;
  return total;
}

// Picks rows by their position in `from` and keeps the first `columns` columns, which drops those
// read only for the filters. Hits are picked by the same positions, so row i still belongs to hit
// i.
Result<Filled, QueryError> take_rows(const Filled& from, const std::vector<int64_t>& rows, int columns) {
  arrow::Int64Builder b;
  if (auto st = b.AppendValues(rows); !st.ok()) return unexpected(QueryError::internal(st.ToString()));
  auto indices = b.Finish();
  if (!indices.ok()) return unexpected(QueryError::internal(indices.status().ToString()));
  auto taken = arrow::compute::Take(arrow::Datum(from.batch), arrow::Datum(*indices));
  if (!taken.ok()) return unexpected(QueryError::internal(taken.status().ToString()));
  std::vector<int> first(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) first[static_cast<size_t>(i)] = i;
  auto selected = taken->record_batch()->SelectColumns(first);
  if (!selected.ok()) return unexpected(QueryError::internal(selected.status().ToString()));
  Filled out{*selected, {}};
  for (int64_t r : rows) out.hits.push_back(from.hits[static_cast<size_t>(r)]);
  return out;
}

}  // namespace

Result<void, QueryError> charge_batch(const sql::ScanRequest& request, const arrow::RecordBatch& batch) {
  if (!request.charge) return {};
  // The size counts whole buffers, even where the batch uses only a slice of one, so the charge
  // can exceed the bytes of the visible values.
  return request.charge(static_cast<uint64_t>(arrow::util::TotalBufferSize(batch)));
}

SearchFunc SearchFunc::make(const table::SupertableReader& reader, SchemaPtr scalar_schema) {
  // Must be built before the return below moves scalar_schema away.
  auto output = output_schema_with_score(*scalar_schema);
  return SearchFunc{table::WeakReader(reader), std::move(scalar_schema), std::move(output)};
}

Result<std::string, QueryError> arg_to_string(const filter::FilterExpr& arg, std::string_view label) {
  if (auto s = filter::string_literal(arg)) return *s;
  return unexpected(QueryError::invalid(fmt::format("{} must be a string literal, got {}", label, arg.to_string())));
}

Result<fts::MatchMode, QueryError> arg_to_bool_mode(const filter::FilterExpr& arg) {
  KORVEL_TRY_ASSIGN(auto text, arg_to_string(arg, "bm25_search mode"));
  text = ::korvel::utils::ascii_lower(text);
  if (text == "or") return fts::MatchMode::Or;
  if (text == "and") return fts::MatchMode::And;
  return unexpected(QueryError::invalid(fmt::format("bm25_search mode must be 'or' or 'and', got '{}'", text)));
}

uint64_t fill_max_depth(uint64_t k, uint64_t total) {
  // The product saturates, since a wrapped one could turn a huge k into a small depth.
  const uint64_t widened = k > std::numeric_limits<uint64_t>::max() / kFillWidening
                               ? std::numeric_limits<uint64_t>::max()
                               : k * kFillWidening;
  // In a large table, k = 10 widens to 640 and is raised to 10,000; k = 1,000 gives 64,000; k =
  // 5,000 is cut to 100,000; k = 200,000 is cut too, then raised back to k. A table of 500
  // documents limits all of these to 500.
  return std::min(std::max(std::min(std::max(widened, kMinFillDepth), kMaxFillDepth), k), total);
}

Result<Filled, QueryError> resolve_rows(const table::SupertableReader& reader, Hits hits, const Projection& projection,
                                        const SchemaPtr& scalar_schema, const SchemaPtr& output_schema) {
  auto ctx = fanout::hit_read_context(reader, runtime_metrics::op_stats::current());
  KORVEL_TRY_ASSIGN(auto batch, resolve_hits(ctx, projection, hits, *scalar_schema, output_schema));
  return Filled{std::move(batch), std::move(hits)};
}

namespace {

// max_depth ends the widening, while total and exhaustive only decide whether a result below k
// rows is marked short_of_k.
struct FillBounds {
  uint64_t max_depth = 0;
  uint64_t total = 0;       // documents of the table
  bool exhaustive = false;  // fewer hits than asked means no other row ranks
};

Result<Filled, QueryError> fill_within(const table::SupertableReader& reader, const FetchStep& fetch, uint64_t k,
                                       const Projection& projection, const Pushed& filters,
                                       const SchemaPtr& scalar_schema, const SchemaPtr& output_schema,
                                       const FillBounds& bounds) {
  std::optional<RowPass> pass;
  if (!filters.empty()) pass = RowPass::make(filters, *output_schema, false);
  // Without a pass there is nothing to test, so one fetch at depth k is the answer and short_of_k
  // stays false, which also keeps fill_top_k_exact from searching again.
  if (!pass) {
    KORVEL_TRY_ASSIGN(auto hits, fetch(k));
    return resolve_rows(reader, std::move(hits), projection, scalar_schema, output_schema);
  }
  // The asked columns first, then those only the filters read.
  std::vector<int> columns;
  if (projection) columns = *projection;
  else
    for (int i = 0; i < output_schema->num_fields(); ++i) columns.push_back(i);
  // Taken before the filter columns are appended, so the final take can cut back to it: projection
  // 3, 0 with filters on 0 and 5 reads 3, 0, 5 and returns the first two.
  const int asked = static_cast<int>(columns.size());
  for (int c : pass->columns())
    if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);

  const uint64_t max_depth = bounds.max_depth;
  uint64_t depth = std::min(max_depth, k);
  for (;;) {
    KORVEL_TRY_ASSIGN(auto hits, fetch(depth));
    // Has to be worked out before the next line moves the hits away.
    const bool full = hits.size() >= depth;
    KORVEL_TRY_ASSIGN(auto filled, resolve_rows(reader, std::move(hits), columns, scalar_schema, output_schema));
    KORVEL_TRY_ASSIGN(auto keep, pass->keep(*filled.batch, columns));
    std::vector<int64_t> kept;
    // Hits come best first, so stopping at k passing rows keeps the best k.
    for (size_t r = 0; r < keep.size() && kept.size() < k; ++r)
      if (keep[r]) kept.push_back(static_cast<int64_t>(r));
    if (depth < max_depth && kept.size() < k) {
      // Comparing with half the bound avoids both overshooting it and overflowing the doubling.
      // From 100 with a bound of 10,000 the depths are 100, 200, 400 and so on to 6,400, then
      // 10,000. Each round searches again from the best hit, so nothing is carried over.
      depth = depth > max_depth / 2 ? max_depth : std::max<uint64_t>(2 * depth, 1);
      continue;
    }
    KORVEL_TRY_ASSIGN(auto out, take_rows(filled, kept, asked));
    // If 3 of k = 10 pass at depth 10,000 in a larger table, more may follow. But if an exhaustive
    // search returned only 400 hits for that depth, there are no others and 3 is the complete
    // answer.
    out.short_of_k = kept.size() < k && depth < bounds.total && (full || !bounds.exhaustive);
    return out;
  }
}

}  // namespace

Result<Filled, QueryError> fill_top_k(const table::SupertableReader& reader, const FetchStep& fetch, uint64_t k,
                                      const Projection& projection, const Pushed& filters,
                                      const SchemaPtr& scalar_schema, const SchemaPtr& output_schema) {
  const uint64_t total = total_docs(reader);
  return fill_within(reader, fetch, k, projection, filters, scalar_schema, output_schema,
                     FillBounds{fill_max_depth(k, total), total, false});
}

Result<Filled, QueryError> fill_top_k_exact(const table::SupertableReader& reader, const FillSearch& search,
                                            uint64_t k, const Projection& projection,
                                            const Pushed& filters, const SchemaPtr& scalar_schema,
                                            const SchemaPtr& output_schema) {
  const uint64_t total = total_docs(reader);
  const FetchStep fetch = search.fetch_within(search.scope);
  KORVEL_TRY_ASSIGN(auto first, fill_within(reader, fetch, k, projection, filters, scalar_schema, output_schema,
                                            FillBounds{fill_max_depth(k, total), total, search.exhaustive}));
  if (!first.short_of_k) return first;
  // A search that cannot be limited to chosen rows can only go deeper, so the bound rises from the
  // capped depth to the whole table.
  if (!search.scopable)
    return fill_within(reader, fetch, k, projection, filters, scalar_schema, output_schema,
                       FillBounds{std::max(k, total), total, search.exhaustive});
  KORVEL_TRY_ASSIGN(auto exact, exact_filter_scope(reader, search.scope, filters, scalar_schema, output_schema));
  const uint64_t matches = candidate_count(exact);
  const auto& over = search.fetch_exact ? search.fetch_exact : search.fetch_within;
  // The fetch points at the local `exact`, which outlives this call. With 3 matches and k = 10 the
  // depth starts at 3, already the bound, so one fetch ends the fill and the result is not marked
  // short.
  return fill_within(reader, over(&exact), k, projection, filters, scalar_schema, output_schema,
                     FillBounds{matches, matches, search.exhaustive});
}

SearchCall::SearchCall(table::SupertableReader reader, SchemaPtr scalar_schema, SchemaPtr output_schema,
                       bool takes_filters, std::string explain)
    : reader_(std::move(reader)),
      scalar_schema_(std::move(scalar_schema)),
      output_schema_(std::move(output_schema)),
      takes_filters_(takes_filters),
      explain_(std::move(explain)) {}

Result<std::vector<sql::ScanBatch>, QueryError> SearchCall::run(const sql::ScanRequest& request) const {
  const Pushed pushed = takes_filters_ ? Pushed{request.filters, request.check.get()} : Pushed{};
  KORVEL_TRY_ASSIGN(auto filled, rows(request.columns, pushed));
  // The charge comes before the batch is moved into the result, so a refused charge fails the run
  // and no rows are handed out.
  KORVEL_TRY(charge_batch(request, *filled.batch));
  sql::ScanBatch out{std::move(filled.batch)};
  return std::vector<sql::ScanBatch>{std::move(out)};
}

}  // namespace korvel::supertable::query::exec::common
