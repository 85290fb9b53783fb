// Test support of filtered vector search: rows of the vector-search fixture with titles
// tagged by words ("red" on every third row, "blue" on every fourth, "item" on all), a
// full-text index on the title, and the filtered brute force to compare against.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "supertable/query/vector/filtered_search.h"
#include "tablevec/tablevec_support.h"
#include "utils/int128.h"

namespace fvtest {

namespace qv = korvel::supertable::query::vector;
namespace qf = korvel::supertable::query::fts;
using tvtest::Row;
using tvtest::sch::Metric;

inline tvtest::sch::FtsConfig title_index() {
  tvtest::sch::FtsConfig f;
  f.name = "title";
  return f;
}

inline std::vector<Row> tagged(std::vector<Row> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string t = "item";
    if (i % 3 == 0) t += " red";
    if (i % 4 == 0) t += " blue";
    rows[i].title = t + " " + std::to_string(static_cast<long long>(rows[i].id));
  }
  return rows;
}

inline bool has_word(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

// Whether a title passes a filter of space-separated words (all of them, or any).
inline bool passes(const std::string& title, const std::string& words, bool all) {
  std::istringstream in(words);
  bool any_hit = false, all_hit = true;
  for (std::string w; in >> w;) {
    const bool h = has_word(title, w);
    any_hit = any_hit || h;
    all_hit = all_hit && h;
  }
  return all ? all_hit : any_hit;
}

inline qv::VectorFilter filter(std::string words, qf::MatchMode mode = qf::MatchMode::Or) {
  return qv::VectorFilter{"title", std::move(words), mode};
}

inline std::vector<korvel::StableId> filtered_truth(const tvtest::Table& t, const std::vector<float>& q, size_t k,
                                          const qv::VectorFilter& f) {
  const bool all = f.mode == qf::MatchMode::And;
  return t.brute_force_where(q, k, [&](const Row& r) { return passes(r.title, f.query, all); });
}

inline std::vector<korvel::StableId> ids_of(const qv::Hits& hits) {
  std::vector<korvel::StableId> out;
  for (const auto& h : hits) out.push_back(h.stable_id.value_or(-1));
  return out;
}

inline double recall(const std::vector<korvel::StableId>& got, const std::vector<korvel::StableId>& want) {
  size_t found = 0;
  for (auto id : want) found += std::count(got.begin(), got.end(), id) > 0;
  return want.empty() ? 1.0 : double(found) / double(want.size());
}

inline std::vector<float> query(uint32_t i) { return tvtest::mixture_rows(0, 1, 100 + i)[0].emb; }

// Every cluster probed and every shortlisted row reranked.
inline qv::VectorSearchTuning exhaustive() {
  qv::VectorSearchTuning t;
  t.width = 1u << 20;
  t.rerank_mult = 1u << 20;
  return t;
}

}  // namespace fvtest
