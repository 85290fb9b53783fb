// LIKE and ILIKE patterns on full-text columns, seen from the index: a pattern is split
// into its literal fragments, and each fragment into the index tokens a matching row must
// hold, each possibly open at either end (a prefix, a suffix or a substring of an indexed
// term). Anything that would make the tokens narrower than the pattern is dropped, so the
// tokens always describe a superset of the matching rows.
//
// Pure functions; none fails. Only the "standard" analyzer takes part: analyzers with
// stop words or stemming do not keep a word's characters.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/query/filter/filter_columns.h"
#include "supertable/query/filter/filter_expr.h"

namespace korvel::supertable::query::filter {

// One index token wanted by a LIKE leaf.
struct LikeToken {
  std::string text;        // as the analyzer produced it
  bool open_start = false;  // the word may have characters before it
  bool open_end = false;    // the word may have characters after it
  bool operator==(const LikeToken&) const = default;
};

// One literal run of a pattern (escapes resolved, never empty).
struct Fragment {
  std::string text;
  bool anchored_start = false;  // no wildcard before it
  bool anchored_end = false;    // no wildcard after it
  bool operator==(const Fragment&) const = default;

  // The index tokens of the fragment under `analyzer`.
  std::vector<LikeToken> tokens(const Tokenizer& analyzer, bool case_insensitive) const;
};

struct LikePattern {
  std::vector<Fragment> fragments;
  bool has_underscore = false;
};

struct LikeParts {
  LikePattern pattern;
  std::string column;
  TokenizerPtr analyzer;
  bool case_insensitive = false;
};

// Whether `c` can never join two parts of one word in the analyzer's segmentation.
bool is_boundary_char(char32_t c);

// Splits a pattern; none for a trailing lone backslash.
std::optional<LikePattern> split_like_pattern(std::string_view pattern);

// The parts of a LIKE expression over a full-text column analysed by "standard"; none for
// NOT LIKE, an escape other than the backslash, a tested expression that is not a column,
// a pattern that is not a string literal or a column outside `columns.fts_columns`.
std::optional<LikeParts> like_parts(const FilterExpr& expr, const FilterColumns& columns);

}  // namespace korvel::supertable::query::filter
