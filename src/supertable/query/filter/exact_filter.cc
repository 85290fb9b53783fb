/*
 * Recognises filters the index can settle by itself and combines the row sets of their leaves.
 * exact_filter walks AND and OR down to the ILIKE tests and gives up on the whole filter as soon
 * as one part is not exact. The resulting tree is later evaluated by rows, which asks the caller's
 * evaluator about each leaf and merges the answers upwards through combine_rows.
 */
#include "supertable/query/filter/exact_filter.h"

#include "supertable/query/filter/like.h"
#include "utils/ascii.h"

namespace korvel::supertable::query::filter {

namespace {

using ::korvel::utils::ascii_lower;

bool is_ascii_text(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

std::optional<ExactFilter> exact_like(const FilterExpr& expr, const FilterColumns& columns) {
  const auto* l = std::get_if<Like>(&expr.node);
  if (!l || !l->case_insensitive) return std::nullopt;
  auto parts = like_parts(expr, columns);
  // The underscore needs its own test: '%ab_%' also splits into the single fragment "ab", yet it
  // demands one more character after it.
  if (!parts || parts->pattern.has_underscore || parts->pattern.fragments.size() != 1) return std::nullopt;
  const Fragment& f = parts->pattern.fragments.front();
  if (f.anchored_start || f.anchored_end || !is_ascii_text(f.text)) return std::nullopt;
  // Only the standard analyzer's terms are the text's words, lowercased and nothing more.
  if (!parts->analyzer || parts->analyzer->name() != "standard") return std::nullopt;
  std::string needle = ascii_lower(f.text);
  // One whole word the index holds as it is: its rows are exactly the rows holding it.
  auto words = parts->analyzer->tokenize(f.text);
  // '%Error%' gives the needle "error" and the one word "error", so it is exact; '%disk full%'
  // gives two words and is not.
  if (words.size() != 1 || words.front() != needle) return std::nullopt;
  return exact_contains(parts->column, std::move(needle));
}

}  // namespace

ExactFilter exact_contains(std::string column, std::string needle) {
  return ExactFilter{ExactFilter::Contains{std::move(column), std::move(needle)}};
}

// An inexact side cannot simply be dropped, not even under AND: the result would then admit rows
// the filter rejects while being taken as exact.
std::optional<ExactFilter> exact_filter(const FilterExpr& filter, const FilterColumns& columns) {
  if (const auto* b = std::get_if<Binary>(&filter.node)) {
    if ((b->op != BinaryOp::And && b->op != BinaryOp::Or) || !b->left || !b->right) return std::nullopt;
    auto left = exact_filter(*b->left, columns);
    if (!left) return std::nullopt;
    auto right = exact_filter(*b->right, columns);
    if (!right) return std::nullopt;
    std::vector<ExactFilter> children;
    // Lifts the children of a same-kind node into this one, in left-to-right order. One level is
    // enough because the recursion has already flattened both sides: (a AND b) AND c becomes a
    // single And of a, b and c.
    for (auto* child : {&*left, &*right}) {
      auto* same_and = std::get_if<ExactFilter::And>(&child->node);
      auto* same_or = std::get_if<ExactFilter::Or>(&child->node);
      if (b->op == BinaryOp::And && same_and) {
        for (auto& c : same_and->children) children.push_back(std::move(c));
      } else if (b->op == BinaryOp::Or && same_or) {
        for (auto& c : same_or->children) children.push_back(std::move(c));
      } else {
        children.push_back(std::move(*child));
      }
    }
    if (b->op == BinaryOp::And) return ExactFilter{ExactFilter::And{std::move(children)}};
    return ExactFilter{ExactFilter::Or{std::move(children)}};
  }
  return exact_like(filter, columns);
}

// Tracks the rows that surely match and the rows that can match at all. With sure {1,2} maybe {3}
// and sure {2} maybe {1,3}, AND gives sure {2} maybe {1,3}, and OR gives sure {1,2} maybe {3}.
ContainsRows combine_rows(const std::vector<ExactFilter>& children, const ExactFilter::LeafEvaluator& leaf,
                          bool is_and) {
  std::optional<::Roaring> certain, reach;
  for (const auto& child : children) {
    ContainsRows r = child.rows(leaf);
    ::Roaring child_reach = r.sure | r.maybe;
    if (!certain) {
      // The first child seeds both sets, as starting an AND from empty sets would leave it empty.
      // Its sure rows may be moved only now that child_reach has been built from them.
      certain = std::move(r.sure);
      reach = std::move(child_reach);
      continue;
    }
    if (is_and) {
      *certain &= r.sure;
      *reach &= child_reach;
    } else {
      *certain |= r.sure;
      *reach |= child_reach;
    }
  }
  ContainsRows out;
  if (!certain) return out;
  // Must come before certain is moved out; the subtraction keeps maybe disjoint from sure.
  out.maybe = *reach - *certain;
  out.sure = std::move(*certain);
  return out;
}

ContainsRows ExactFilter::rows(const LeafEvaluator& leaf) const {
  if (const auto* c = std::get_if<Contains>(&node)) return leaf(*c);
  if (const auto* a = std::get_if<And>(&node)) return combine_rows(a->children, leaf, true);
  return combine_rows(std::get<Or>(node).children, leaf, false);
}

// The pointers refer into this filter, so they hold only while it is alive and its tree is
// unchanged.
std::vector<const ExactFilter::Contains*> ExactFilter::leaves() const {
  std::vector<const Contains*> out;
  auto walk = [&](const ExactFilter& f, auto&& self) -> void {
    if (const auto* c = std::get_if<Contains>(&f.node)) {
      out.push_back(c);
      return;
    }
    const auto& kids = std::holds_alternative<And>(f.node) ? std::get<And>(f.node).children : std::get<Or>(f.node).children;
    for (const auto& k : kids) self(k, self);
  };
  walk(*this, walk);
  return out;
}

}  // namespace korvel::supertable::query::filter
