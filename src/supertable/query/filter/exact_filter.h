// ExactFilter: the part of a pushed filter that the full-text index can decide row by
// row: ILIKE '%word%' tests (the column contains one ASCII word, without regard to
// case) under AND and OR. A scan that has one may report the filter as exact, evaluate it
// per superfile into rows that surely match and rows that may match, and verify only the
// latter against their text.
//
// Recognition and combination are pure and never fail; the leaf evaluator (which reads
// the superfile) belongs to the caller.
#pragma once
#include <roaring/roaring.hh>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "superfile/fts/reader/contains_rows.h"
#include "supertable/query/filter/filter_columns.h"
#include "supertable/query/filter/filter_expr.h"

namespace korvel::supertable::query::filter {

// The rows of one superfile for one filter: `sure` surely match; `maybe` (disjoint from
// `sure`) may match and must be verified.
using ContainsRows = superfile::fts::reader::ContainsRows;

struct ExactFilter {
  // The column's text contains `needle` (ASCII, lower case), ignoring ASCII case.
  struct Contains {
    std::string column;
    std::string needle;
    bool operator==(const Contains&) const = default;
  };
  struct And {
    std::vector<ExactFilter> children;  // no child is an And
    bool operator==(const And&) const;
  };
  struct Or {
    std::vector<ExactFilter> children;  // no child is an Or
    bool operator==(const Or&) const;
  };
  std::variant<Contains, And, Or> node;
  bool operator==(const ExactFilter&) const = default;

  using LeafEvaluator = std::function<ContainsRows(const Contains&)>;
  // The filter's rows in three-valued logic over the leaves' rows.
  ContainsRows rows(const LeafEvaluator& leaf) const;
  // Every Contains leaf, depth first, children in order (repeats kept).
  std::vector<const Contains*> leaves() const;
};

inline bool ExactFilter::And::operator==(const And& o) const { return children == o.children; }
inline bool ExactFilter::Or::operator==(const Or& o) const { return children == o.children; }

// The exact filter of a pushed filter, or none when some part of it is not exact.
std::optional<ExactFilter> exact_filter(const FilterExpr& filter, const FilterColumns& columns);
// The leaf for ILIKE '%needle%'.
ExactFilter exact_contains(std::string column, std::string needle);
// The rows of an AND (`is_and`) or OR node over `children`.
ContainsRows combine_rows(const std::vector<ExactFilter>& children, const ExactFilter::LeafEvaluator& leaf, bool is_and);

}  // namespace korvel::supertable::query::filter
