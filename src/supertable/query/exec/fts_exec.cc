// bm25_search(column, query, k[, mode]) and bm25_search_prefix(column, prefix, k): the
// BM25 top k of a query, or of every term with a prefix, with the filters written over
// the result narrowing the superfiles searched and widening the search until k rows pass.
#include <fmt/format.h>

#include "supertable/query/exec/common/call_scope.h"
#include "supertable/query/exec/search_exec.h"
#include "supertable/query/fts/prefix_search.h"

namespace korvel::supertable::query::exec {

namespace {

using common::ExprPtr;
using common::Filled;
using common::Hits;
using common::Projection;
using error::QueryError;

// For a prefix search `mode` keeps its default and is not read.
struct Bm25Query {
  bool prefix = false;
  std::string text;  // the query, or the prefix
  fts::MatchMode mode = fts::MatchMode::Or;
};

class Bm25Table final : public common::SearchCall {
 public:
  // The base is initialised before the members, so explain_of reads column and query before the
  // moves below empty them. It is static because no member exists yet at that point.
  Bm25Table(table::SupertableReader reader, const SearchFunc& f, std::string column, Bm25Query query, uint64_t k)
      : SearchCall(std::move(reader), f.scalar_schema, f.output_schema, true, explain_of(column, query, k)),
        column_(std::move(column)),
        query_(std::move(query)),
        k_(k) {}

 private:
  static std::string explain_of(const std::string& column, const Bm25Query& q, uint64_t k) {
    if (q.prefix) return fmt::format("Bm25Exec: kind=prefix, column={}, k={}", column, k);
    return fmt::format("Bm25Exec: kind=search, column={}, k={}, mode={}", column, k, fts::mode_name(q.mode));
  }

  Result<Filled, QueryError> rows(const Projection& projection, const common::Pushed& filters) const override {
    // A prefix search is never scoped: only the fill applies its filters.
    std::optional<fts::SearchScope> scope;
    if (!query_.prefix && !filters.hints.empty()) {
      KORVEL_TRY_ASSIGN(scope, search_scope_for(reader_, filters.hints));
    }
    // The steps capture `this` and a bare scope pointer, so they are valid only while this call
    // and the scope are alive; the fill uses them up before rows() returns.
    auto within = [this](const fts::SearchScope* limit) -> common::FetchStep {
      return [this, limit](uint64_t depth) -> Result<Hits, QueryError> {
        // The limit is ignored here, which is why the search below is declared not scopable for a
        // prefix.
        if (query_.prefix) return fts::bm25_search_prefix(reader_, column_, query_.text, depth);
        std::optional<fts::SearchScope> limited;
        // Copied for each fetch because the request takes the scope over, while the fill may call
        // this step again at a greater depth.
        if (limit) limited = *limit;
        return fts::bm25_search_scoped(reader_, fts::Bm25Request{.column = column_, .query = query_.text, .k = depth,
                                                                 .mode = query_.mode, .scope = std::move(limited)});
      };
    };
    // The last flag marks the search as exhaustive: fewer hits than asked means no other document
    // ranks, so such a result is not searched again. fetch_exact stays unset, so a second run over
    // the exact scope uses `within` as well.
    const common::FillSearch search{within, scope ? &*scope : nullptr, !query_.prefix, true};
    return common::fill_top_k_exact(reader_, search, k_, projection, filters, scalar_schema_, output_schema_);
  }

  std::string column_;
  Bm25Query query_;
  uint64_t k_;
};

class Bm25Func final : public sql::SqlTableFunction {
 public:
  Bm25Func(SearchFunc f, bool prefix) : f_(std::move(f)), prefix_(prefix) {}
  std::shared_ptr<arrow::Schema> schema() const override { return f_.output_schema; }

  Result<std::shared_ptr<const sql::SqlFunctionCall>, QueryError> call(const common::Args& args) const override {
    const char* name = prefix_ ? "bm25_search_prefix" : "bm25_search";
    // The counts are checked before any argument is indexed. Only bm25_search can get past them
    // with four, so the mode is not read for a prefix.
    if (prefix_ && args.size() != 3)
      return unexpected(QueryError::invalid(
          fmt::format("bm25_search_prefix expects {} arguments (column, prefix, k), got {}", 3, args.size())));
    if (!prefix_ && args.size() != 3 && args.size() != 4)
      return unexpected(QueryError::invalid(
          fmt::format("bm25_search expects {} or {} arguments (column, query, k[, mode]), got {}", 3, 4, args.size())));
    KORVEL_TRY_ASSIGN(auto column, common::arg_to_string(*args[0], fmt::format("{} column", name)));
    KORVEL_TRY_ASSIGN(auto text, common::arg_to_string(*args[1], fmt::format("{} {}", name, prefix_ ? "prefix" : "query")));
    KORVEL_TRY_ASSIGN(auto k, common::arg_to_usize(*args[2], fmt::format("{} k", name)));
    Bm25Query q{prefix_, std::move(text), fts::MatchMode::Or};
    if (args.size() == 4) {
      KORVEL_TRY_ASSIGN(q.mode, common::arg_to_bool_mode(*args[3]));
    }
    // The weak reader is turned into a strong one last, so argument errors are reported first. The
    // planned call then owns that reader and keeps searching the same snapshot.
    KORVEL_TRY_ASSIGN(auto reader, common::live_reader(f_.reader, name));
    return std::make_shared<const Bm25Table>(std::move(reader), f_, std::move(column), std::move(q), k);
  }

 private:
  SearchFunc f_;
  bool prefix_;
};

}  // namespace

FunctionPtr make_bm25_search(SearchFunc f) { return std::make_shared<const Bm25Func>(std::move(f), false); }
FunctionPtr make_bm25_prefix(SearchFunc f) { return std::make_shared<const Bm25Func>(std::move(f), true); }

}  // namespace korvel::supertable::query::exec
