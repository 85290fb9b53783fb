// bind_predicate on the engine's parser. The predicate is parsed as the one item of a
// bare SELECT, and that statement must hold nothing else (no FROM, LIMIT, DISTINCT, alias
// or second item); the text must also read as that same expression as the whole WHERE of
// "SELECT 1 WHERE (<text>\n)", the very frame the statements put it in.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/parser/expression/conjunction_expression.hpp"
#include "duckdb/parser/expression/subquery_expression.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "supertable/query/sql/predicate_expression.h"

namespace korvel::supertable::query::sql {

namespace {

using error::QueryError;

QueryError not_one_expression() {
  return QueryError::make(QueryError::Kind::InvalidQuery, "predicate refused: it is not exactly one expression");
}

// The one statement of "SELECT <text>", or the parser's refusal.
Result<duckdb::unique_ptr<duckdb::SQLStatement>, QueryError> parse_select(const std::string& text) {
  duckdb::Parser parser;
  try {
    parser.ParseQuery("SELECT " + text);
  } catch (const std::exception& e) {
    return unexpected(
        QueryError::make(QueryError::Kind::InvalidQuery, fmt::format("invalid statement: {}", duckdb::ErrorData(e).Message())));
  }
  if (parser.statements.size() != 1) return unexpected(not_one_expression());
  return std::move(parser.statements.front());
}

// The select node of a statement that is one plain SELECT, else null.
duckdb::SelectNode* select_node(duckdb::SQLStatement& statement) {
  if (statement.type != duckdb::StatementType::SELECT_STATEMENT) return nullptr;
  auto& node = statement.Cast<duckdb::SelectStatement>().node;
  if (!node || node->type != duckdb::QueryNodeType::SELECT_NODE) return nullptr;
  return &node->Cast<duckdb::SelectNode>();
}

// Connectives of the tree under `root`, walked with a stack of its own so a deep tree
// cannot exhaust the thread's; stops at `limit` + 1.
size_t count_connectives(duckdb::ParsedExpression& root, size_t limit) {
  size_t count = 0;
  std::vector<duckdb::ParsedExpression*> pending{&root};
  auto push = [&](duckdb::unique_ptr<duckdb::ParsedExpression>& child) {
    if (child) pending.push_back(child.get());
  };
  while (!pending.empty() && count <= limit) {
    auto* e = pending.back();
    pending.pop_back();
    if (e->GetExpressionClass() == duckdb::ExpressionClass::CONJUNCTION) {
      const auto& children = e->Cast<duckdb::ConjunctionExpression>().children;
      if (!children.empty()) count = std::min(count + children.size() - 1, limit + 1);
    }
    if (e->GetExpressionClass() == duckdb::ExpressionClass::SUBQUERY) {
      auto& sub = e->Cast<duckdb::SubqueryExpression>();
      push(sub.child);
      if (sub.subquery && sub.subquery->node)
        duckdb::ParsedExpressionIterator::EnumerateQueryNodeChildren(*sub.subquery->node, push);
      continue;
    }
    duckdb::ParsedExpressionIterator::EnumerateChildren(*e, push);
  }
  return count;
}

}  // namespace

Result<BoundPredicate, QueryError> bind_predicate(std::string_view predicate, size_t count_limit) {
  const std::string text(predicate);
  KORVEL_TRY_ASSIGN(auto statement, parse_select(text));
  auto* node = select_node(*statement);
  if (!node || node->select_list.size() != 1 || !node->select_list.front() || !node->select_list.front()->alias.empty())
    return unexpected(not_one_expression());
  const auto& item = *node->select_list.front();
  try {
    // Nothing but the item: the same statement as "SELECT 1" with the item put in.
    KORVEL_TRY_ASSIGN(auto bare, parse_select("1"));
    auto* plain = select_node(*bare);
    if (!plain || plain->select_list.size() != 1) return unexpected(not_one_expression());
    plain->select_list.front() = item.Copy();
    if (!node->Equals(plain)) return unexpected(not_one_expression());
    // And inside the parentheses of a WHERE the text reads as that same expression, so
    // a clause the parser drops unseen (an unused WINDOW) cannot pass either.
    auto where = parse_select("1 WHERE (" + text + "\n)");
    auto* filtered = where ? select_node(**where) : nullptr;
    if (!filtered || !filtered->where_clause || !filtered->where_clause->Equals(item))
      return unexpected(not_one_expression());
    return BoundPredicate{text + "\n", count_connectives(*node->select_list.front(), count_limit)};
  } catch (const std::exception&) {
    return unexpected(not_one_expression());
  }
}

}  // namespace korvel::supertable::query::sql
