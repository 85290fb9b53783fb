/*
 * Filter expressions are lowered into a tree of term conditions that admits at least every row the
 * filter accepts, so the filter itself still has to decide. Whatever cannot be expressed becomes
 * the unconstrained plan: AND drops it, while OR becomes unconstrained as a whole. The finished
 * tree serves two further uses: term_requests lists the terms worth prefetching, and the prune
 * functions derive conditions a superfile must meet to hold a match.
 */
#include "supertable/query/filter/candidate_plan.h"

#include <algorithm>

namespace korvel::supertable::query::filter {

namespace {

bool contains_s(const std::string& text) { return text.find('s') != std::string::npos; }

// AND of {A, AND{B, C}, unconstrained} becomes AND{A, B, C}; OR of {A, unconstrained} becomes
// unconstrained. Flattening one level is enough for plans built here, because their nodes never
// directly hold a child of their own kind.
template <class Node>
CandidatePlan combine(std::vector<CandidatePlan> plans, bool is_and) {
  std::vector<CandidatePlan> kept;
  for (auto& p : plans) {
    if (auto* same = std::get_if<Node>(&p.node)) {
      for (auto& c : same->children) kept.push_back(std::move(c));
    } else if (p.is_unconstrained()) {
      if (!is_and) return CandidatePlan{};
    } else {
      kept.push_back(std::move(p));
    }
  }
  // No plan at all also ends here, for OR as well as AND, so an empty IN list does not restrict.
  if (kept.empty()) return CandidatePlan{};
  if (kept.size() == 1) return std::move(kept.front());
  return CandidatePlan{Node{std::move(kept)}};
}

}  // namespace

CandidatePlan and_combine(std::vector<CandidatePlan> plans) { return combine<AndNode>(std::move(plans), true); }
CandidatePlan or_combine(std::vector<CandidatePlan> plans) { return combine<OrNode>(std::move(plans), false); }

// A row equal to the literal holds all of its tokens, but so may other rows: if the analyzer
// splits 'red fox' into two tokens, "fox red" is a candidate too.
CandidatePlan terms_all(const std::string& column, const FilterExpr& literal, const FilterColumns& columns) {
  if (columns.fts_columns.empty() || !columns.is_fts(column)) return {};
  auto text = string_literal(literal);
  if (!text) return {};
  TokenizerPtr analyzer = columns.analyzer_for(column);
  if (!analyzer) return {};
  std::vector<std::string> tokens = analyzer->tokenize(*text);
  if (tokens.empty()) return {};
  return CandidatePlan{AllTerms{column, columns.field_id_for(column), std::move(tokens)}};
}

CandidatePlan like_leaf(const FilterExpr& expr, const FilterColumns& columns) {
  auto parts = like_parts(expr, columns);
  if (!parts) return {};
  std::vector<LikeToken> tokens;
  for (const auto& f : parts->pattern.fragments)
    for (auto& t : f.tokens(*parts->analyzer, parts->case_insensitive)) tokens.push_back(std::move(t));
  if (tokens.empty()) return {};
  const auto field_id = columns.field_id_for(parts->column);
  // Tokens that are all closed need no dictionary, so the leaf becomes plain AllTerms. An open
  // token, or an "s" under ILIKE, has to wait for expansion in each superfile.
  const bool open = std::any_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.open_start || t.open_end; });
  const bool folds_s =
      parts->case_insensitive && std::any_of(tokens.begin(), tokens.end(), [](const auto& t) { return contains_s(t.text); });
  if (open || folds_s) return CandidatePlan{LikeLeaf{parts->column, field_id, std::move(tokens), parts->case_insensitive}};
  std::vector<std::string> terms;
  for (auto& t : tokens) terms.push_back(std::move(t.text));
  return CandidatePlan{AllTerms{parts->column, field_id, std::move(terms)}};
}

// For a = 'red' AND n > 5, the comparison lowers to unconstrained and only the terms of 'red'
// remain. With OR in its place the whole plan is unconstrained, since rows may match through n
// alone.
CandidatePlan lower(const FilterExpr& filter, const FilterColumns& columns) {
  if (const auto* b = std::get_if<Binary>(&filter.node)) {
    if (!b->left || !b->right) return {};
    switch (b->op) {
      case BinaryOp::Eq: {
        const ColumnRef* c = as_column(*b->left);
        const FilterExpr* l = b->right.get();
        // The literal may stand on either side, so the operands are swapped and tried once more.
        // Two columns or two literals fail both attempts and restrict nothing.
        if (!c || !as_literal(*l)) {
          c = as_column(*b->right);
          l = b->left.get();
        }
        if (!c || !as_literal(*l)) return {};
        return terms_all(c->name, *l, columns);
      }
      case BinaryOp::And: return and_combine({lower(*b->left, columns), lower(*b->right, columns)});
      case BinaryOp::Or: return or_combine({lower(*b->left, columns), lower(*b->right, columns)});
      default: return {};
    }
  }
  if (std::holds_alternative<Like>(filter.node)) return like_leaf(filter, columns);
  if (const auto* in = std::get_if<InList>(&filter.node)) {
    if (in->negated || !in->expr) return {};
    const ColumnRef* c = as_column(*in->expr);
    if (!c) return {};
    std::vector<CandidatePlan> items;
    for (const auto& item : in->list) {
      // Any row might equal an item that is not a literal, so a single one gives up the whole
      // list. A literal without tokens has the same effect through or_combine.
      if (!item || !as_literal(*item)) return {};
      items.push_back(terms_all(c->name, *item, columns));
    }
    return or_combine(std::move(items));
  }
  return {};
}

CandidatePlan candidate_plan_for_filters(const std::vector<ExprPtr>& filters, const FilterColumns& columns) {
  if (columns.fts_columns.empty()) return {};
  std::vector<CandidatePlan> lowered;
  for (const auto& f : filters)
    if (f) lowered.push_back(lower(*f, columns));
  return and_combine(std::move(lowered));
}

// Merges terms per column: {b, a} and {a, c} on one column give a, b, c. LIKE leaves add nothing,
// because their terms are known only after expansion in a superfile.
std::map<std::string, std::vector<std::string>> CandidatePlan::term_requests() const {
  std::map<std::string, std::vector<std::string>> out;
  // The lambda receives itself as `self`, since a lambda cannot name itself to recurse.
  auto walk = [&](const CandidatePlan& p, auto&& self) -> void {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, AllTerms> || std::is_same_v<T, AnyTerm>) {
            auto& list = out[n.column];
            list.insert(list.end(), n.terms.begin(), n.terms.end());
          } else if constexpr (std::is_same_v<T, AndNode> || std::is_same_v<T, OrNode>) {
            for (const auto& c : n.children) self(c, self);
          }
        },
        p.node);
  };
  walk(*this, walk);
  for (auto& [column, terms] : out) {
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  }
  return out;
}

// Appended leaves must all hold together, which is why an OR anywhere below returns false. True
// does not promise that a leaf was added. On false, `out` may already contain leaves from earlier
// children of an AND.
bool CandidatePlan::append_prune_leaves(std::vector<prune::PruneLeaf>& out) const {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, AllTerms> || std::is_same_v<T, AnyTerm>) {
          if (!n.terms.empty()) out.push_back(prune::TermsLeaf{n.column, n.terms, std::is_same_v<T, AnyTerm>});
          return true;
        } else if constexpr (std::is_same_v<T, LikeLeaf>) {
          // Under ILIKE an "s" also matches other letters that fold to it, which the
          // index stores as they are: such tokens cannot prune.
          auto usable = [&](const LikeToken& t) { return !(n.case_insensitive && contains_s(t.text)); };
          // Closed tokens share one all-required leaf and prefixes get one each. Tokens "red"
          // (closed), "bl" (prefix) and "ing" (suffix) give a terms leaf with "red" and a prefix
          // leaf with "bl"; the suffix gives nothing.
          std::vector<std::string> whole;
          for (const auto& t : n.tokens)
            if (!t.open_start && !t.open_end && usable(t)) whole.push_back(t.text);
          if (!whole.empty()) out.push_back(prune::TermsLeaf{n.column, std::move(whole), false});
          for (const auto& t : n.tokens)
            if (!t.open_start && t.open_end && usable(t)) out.push_back(prune::PrefixLeaf{n.column, t.text});
          return true;
        } else if constexpr (std::is_same_v<T, AndNode>) {
          for (const auto& c : n.children)
            if (!c.append_prune_leaves(out)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, OrNode>) {
          return false;
        } else {
          return true;
        }
      },
      node);
}

// OR{A, B} gives two branches, and a superfile can be ruled out only if it fails both. A branch
// without any leaf could match anywhere, so the result is false, and `branches` is then incomplete
// and must not be used for pruning.
bool CandidatePlan::collect_survival_or_branch(std::vector<std::vector<prune::PruneLeaf>>& branches) const {
  if (const auto* o = std::get_if<OrNode>(&node)) {
    for (const auto& c : o->children)
      if (!c.collect_survival_or_branch(branches)) return false;
    return true;
  }
  if (is_unconstrained()) return false;
  std::vector<prune::PruneLeaf> leaves;
  if (!append_prune_leaves(leaves) || leaves.empty()) return false;
  branches.push_back(std::move(leaves));
  return true;
}

void collect_like_leaves(const FilterExpr& filter, const FilterColumns& columns, std::vector<prune::PruneLeaf>& out) {
  if (const auto* a = std::get_if<Alias>(&filter.node)) {
    if (a->expr) collect_like_leaves(*a->expr, columns, out);
    return;
  }
  if (const auto* b = std::get_if<Binary>(&filter.node)) {
    // Only conditions joined by AND are required of each matching row. A LIKE below OR or another
    // operator is not, so the descent stops there.
    if (b->op != BinaryOp::And || !b->left || !b->right) return;
    collect_like_leaves(*b->left, columns, out);
    collect_like_leaves(*b->right, columns, out);
    return;
  }
  // The returned flag can be ignored: like_leaf yields a single leaf or the unconstrained plan,
  // never an OR.
  if (std::holds_alternative<Like>(filter.node)) (void)like_leaf(filter, columns).append_prune_leaves(out);
}

}  // namespace korvel::supertable::query::filter
