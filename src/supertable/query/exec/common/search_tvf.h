// What the search table functions share: the function object's fields (the table held
// weakly, the columns of its rows), the reading of literal arguments, the filtered top-k
// fill that widens a search until the filters written over its result leave k rows, and
// the planned call as the SQL engine sees it.
//
// A planned call holds a strong reader, so every run of it searches the snapshot the call
// was planned on. Calls are immutable; run() may be called from any thread.
#pragma once
#include <arrow/type_fwd.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/query/exec/common/row_pass.h"
#include "supertable/query/fts/requests.h"
#include "supertable/query/fts/selection.h"
#include "supertable/query/sql/sql_table_function.h"
#include "supertable/query/superfile_hit.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::supertable::query::exec::common {

using error::QueryError;
using filter::ExprPtr;
using Args = std::vector<ExprPtr>;
using Hits = std::vector<SuperfileHit>;
using SchemaPtr = std::shared_ptr<arrow::Schema>;
using Projection = std::optional<std::vector<int>>;

// The fields every search function holds.
struct SearchFunc {
  table::WeakReader reader;
  SchemaPtr scalar_schema;  // the stored columns the searches return
  SchemaPtr output_schema;  // scalar_schema then "score" (Float32, not nullable)

  static SearchFunc make(const table::SupertableReader& reader, SchemaPtr scalar_schema);
};

// The text of a non-null string literal; "{label} must be a string literal, got {arg}".
Result<std::string, QueryError> arg_to_string(const filter::FilterExpr& arg, std::string_view label);
// 'or' or 'and' in any ASCII case; "bm25_search mode must be 'or' or 'and', got '{}'"
// (the text lower-cased) or the string-literal error labelled "bm25_search mode".
Result<fts::MatchMode, QueryError> arg_to_bool_mode(const filter::FilterExpr& arg);

// The deepest a filtered fill searches: 64 k, at least 10,000 and at most 100,000, never
// below k, never past the table's documents.
uint64_t fill_max_depth(uint64_t k, uint64_t total_docs);

// A search for its best `depth` hits, best first, placed in the user table.
using FetchStep = std::function<Result<Hits, QueryError>(uint64_t depth)>;

// Rows of a search and the hits they came from, one per row, in order.
struct Filled {
  std::shared_ptr<arrow::RecordBatch> batch;
  Hits hits;
  // Fewer than k rows passed while the deepest fetch left documents unseen (and, for an
  // exhaustive search, returned as many hits as asked): rows past it may still match.
  bool short_of_k = false;
};

// What a filtered run knows of its search beyond the fetch.
struct FillSearch {
  // The fetch over the rows of a scope (null: the run's own search).
  std::function<FetchStep(const fts::SearchScope* scope)> fetch_within;
  const fts::SearchScope* scope = nullptr;  // the run's candidate scope, when it has one
  bool scopable = true;    // fetch_within honours a scope's candidate rows
  bool exhaustive = false;  // fewer hits than asked means no other row ranks at all
  // The fetch over the exact scope, for a search whose scoped fetch may miss rows of its
  // scope (an approximate index); null: fetch_within.
  std::function<FetchStep(const fts::SearchScope* exact)> fetch_exact{};
};

// The search's rows with the projected columns of `output_schema` (none: all): one fetch
// at depth k without filters (or when none can be tested here); with them, fetches
// at depths k, 2k, 4k, ... up to fill_max_depth until k rows pass, keeping the first k
// that do, in hit order.
Result<Filled, QueryError> fill_top_k(const table::SupertableReader& reader, const FetchStep& fetch, uint64_t k,
                                      const Projection& projection, const Pushed& filters,
                                      const SchemaPtr& scalar_schema, const SchemaPtr& output_schema);

// fill_top_k over `search.fetch_within(search.scope)`; when it stops short of k rows
// with rows unseen, the search runs again over exactly the rows the filters pass (the
// exact scope), widening up to their number, or, for a search that takes no scope,
// widens up to every document. So a match is never missed for lack of depth.
Result<Filled, QueryError> fill_top_k_exact(const table::SupertableReader& reader, const FillSearch& search,
                                            uint64_t k, const Projection& projection,
                                            const Pushed& filters, const SchemaPtr& scalar_schema,
                                            const SchemaPtr& output_schema);

// The rows of `hits` with the projected columns (none: all), in hit order.
Result<Filled, QueryError> resolve_rows(const table::SupertableReader& reader, Hits hits, const Projection& projection,
                                        const SchemaPtr& scalar_schema, const SchemaPtr& output_schema);

// The bytes of `batch` charged through `request.charge`, when it is set.
Result<void, QueryError> charge_batch(const sql::ScanRequest& request, const arrow::RecordBatch& batch);

// One planned call of a search function, as the SQL engine reads it.
class SearchCall : public sql::SqlFunctionCall {
 public:
  SearchCall(table::SupertableReader reader, SchemaPtr scalar_schema, SchemaPtr output_schema, bool takes_filters,
             std::string explain);

  std::shared_ptr<arrow::Schema> schema() const override { return output_schema_; }
  bool takes_filters() const override { return takes_filters_; }
  std::string explain() const override { return explain_; }
  int ranked_column() const override { return output_schema_->num_fields() - 1; }
  Result<std::vector<sql::ScanBatch>, QueryError> run(const sql::ScanRequest& request) const override;

 protected:
  // The rows of the call with the projected columns; `filters` are what the engine
  // pushed (empty for a call that takes none).
  virtual Result<Filled, QueryError> rows(const Projection& projection, const Pushed& filters) const = 0;

  table::SupertableReader reader_;
  SchemaPtr scalar_schema_;
  SchemaPtr output_schema_;

 private:
  bool takes_filters_;
  std::string explain_;
};

}  // namespace korvel::supertable::query::exec::common
