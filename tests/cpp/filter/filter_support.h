// Test support of the query filters: the columns of a small table (full-text columns
// "body" and "tag" with the standard analyzer, "stemmed" with a stemming analyzer, and
// scalar columns x, y, z, a, b), and short builders of filter expressions.
#pragma once
#include <arrow/api.h>

#include <map>
#include <memory>
#include <string>

#include "superfile/fts/analysis.h"
#include "supertable/query/filter/filter_columns.h"
#include "supertable/query/filter/filter_expr.h"

namespace korvel::filtertest {

namespace qf = supertable::query::filter;

// Gives the filter tests a fixed set of columns, expressions over them and a readable form of
// prune leaves. columns() and schema() repeat the same names by hand, so a full-text column added
// to one belongs in the other as well. columns() answers for the full-text columns alone: the
// analyzer is null and the field id absent for x, y, z, a and b, which is how code under test
// meets a column without an index. The describe functions turn leaves into strings, so a test can
// state expected leaves as plain text.
inline qf::FilterColumns columns() {
  qf::FilterColumns c;
  c.fts_columns = {"body", "tag", "stemmed"};
  auto standard = superfile::fts::analysis::chain_tokenizer(false, false);
  auto stemming = superfile::fts::analysis::chain_tokenizer(true, true);
  c.analyzer = [standard, stemming](std::string_view name) -> qf::TokenizerPtr {
    if (name == "body" || name == "tag") return standard;
    if (name == "stemmed") return stemming;
    return nullptr;
  };
  c.field_id = [](std::string_view name) -> std::optional<uint32_t> {
    // std::less<> lets find take the string_view without building a std::string.
    static const std::map<std::string, uint32_t, std::less<>> ids{{"body", 1}, {"tag", 2}, {"stemmed", 3}};
    auto it = ids.find(name);
    return it == ids.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  };
  return c;
}

inline std::shared_ptr<arrow::Schema> schema() {
  std::vector<std::shared_ptr<arrow::Field>> f;
  for (const char* n : {"body", "tag", "stemmed"}) f.push_back(arrow::field(n, arrow::large_utf8()));
  for (const char* n : {"x", "y", "z", "a", "b"}) f.push_back(arrow::field(n, arrow::int64()));
  return arrow::schema(f);
}

inline qf::ExprPtr like_of(const std::string& column, const std::string& pattern, bool ilike = false) {
  return qf::like(qf::col(column), qf::lit_str(pattern), ilike);
}

}  // namespace korvel::filtertest

#include <fmt/format.h>

#include "supertable/query/prune.h"

namespace korvel::filtertest {

namespace pr = supertable::query::prune;

inline std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// A prune leaf as short text, so lists of leaves compare as lists of strings.
inline std::string describe(const pr::PruneLeaf& leaf) {
  if (const auto* t = std::get_if<pr::TermsLeaf>(&leaf))
    return fmt::format("terms {} [{}] {}", t->column, join(t->terms), t->any ? "any" : "all");
  if (const auto* p = std::get_if<pr::PrefixLeaf>(&leaf)) return fmt::format("prefix {} {}", p->column, p->prefix);
  if (const auto* s = std::get_if<supertable::query::skip::ScalarPredicate>(&leaf)) {
    // The table is indexed by the numeric value of op, so its order has to follow the order of the
    // enum's values.
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    return fmt::format("scalar {} {} {}", s->column, ops[static_cast<int>(s->op)], s->value->ToString());
  }
  if (const auto* v = std::get_if<pr::ValueSetLeaf>(&leaf)) {
    std::vector<std::string> vals;
    for (const auto& x : v->values) vals.push_back(x->ToString());
    return fmt::format("set {} [{}]", v->column, join(vals));
  }
  // The kinds tested above have returned already, so a null test is what remains; std::get throws
  // if the variant holds anything else.
  const auto& n = std::get<pr::NullTestLeaf>(leaf);
  return fmt::format("{} {}", n.is_null ? "null" : "not-null", n.column);
}

inline std::vector<std::string> describe(const std::vector<pr::PruneLeaf>& leaves) {
  std::vector<std::string> out;
  for (const auto& l : leaves) out.push_back(describe(l));
  return out;
}

}  // namespace korvel::filtertest
