// Requests and kept-plan keys for tests that look into what a table handle keeps.
#pragma once
#include <string>

#include "fts_table.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/fts/plan_cache.h"

namespace korvel::tablefts {

inline supertable::query::fts::Bm25Request request(const std::string& q, supertable::query::fts::MatchMode mode,
                                                   uint64_t k) {
  supertable::query::fts::Bm25Request req;
  req.column = "body";
  req.query = q;
  req.mode = mode;
  req.k = k;
  return req;
}

// The key `req`'s plan is kept under (the key has no k).
inline std::string plan_key(const FtsTable& t, const supertable::query::fts::Bm25Request& req) {
  namespace fts = supertable::query::fts;
  auto analyzer = t.current()->try_fts_tokenizer_for("body");
  const bool or_mode = req.mode == fts::MatchMode::Or;
  auto p = superfile::fts::query::parse_with(*analyzer, req.query).into_clauses(or_mode);
  fts::ClauseLists c{{p.must_terms, p.should_terms, p.must_not_terms, p.must_phrases, p.should_phrases,
                      p.must_not_phrases}};
  return fts::PlanKey{"body", or_mode, req.bm25.has_value(), &c}.encode();
}

}  // namespace korvel::tablefts
