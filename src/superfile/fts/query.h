// Keyword query strings: words with optional + (required) and - (excluded) prefixes and
// double-quoted phrases, parsed with the column's analyzer so query terms are made exactly
// like indexed terms. Parsing accepts any text and never fails; malformed quoting degrades
// (a lone quote separates text, an empty phrase vanishes).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "superfile/fts/tokenize.h"

namespace korvel::superfile::fts::query {

// A phrase: its terms in order and each term's position relative to the first term.
struct Phrase {
  std::vector<std::string> terms;
  std::vector<uint32_t> offsets;

  // Appends a term; offsets above u32::MAX are stored as u32::MAX.
  void push(std::string term, uint64_t offset);
  // A copy with every term converted by `fn`, the same offsets.
  Phrase map(const std::function<std::string(const std::string&)>& fn) const;
  bool operator==(const Phrase&) const = default;
};

struct ParsedQuery {
  std::vector<std::string> must_terms;
  std::vector<std::string> should_terms;
  std::vector<std::string> must_not_terms;
  std::vector<Phrase> must_phrases;
  std::vector<Phrase> should_phrases;
  std::vector<Phrase> must_not_phrases;

  // The clauses searched: unchanged in mode "or" (`or_mode` true); in mode "and" the
  // optional terms and phrases join the required ones.
  ParsedQuery into_clauses(bool or_mode) &&;
  bool operator==(const ParsedQuery&) const = default;
};

// The parse of `text` with `analyzer`'s query-side operations.
ParsedQuery parse_with(const tokenize::Tokenizer& analyzer, std::string_view text);

// Appends the terms of a phrase-free `segment` to `out`'s term lists.
void parse_unquoted_segment_with(const tokenize::Tokenizer& analyzer, std::string_view segment,
                                 ParsedQuery& out);

// Sorted, duplicate-free terms of the non-null Utf8 / LargeUtf8 values; other values
// (nulls, other types, Utf8View) are skipped.
std::vector<std::string> unique_tokens(const tokenize::Tokenizer& analyzer,
                                       const std::vector<std::shared_ptr<arrow::Scalar>>& values);

}  // namespace korvel::superfile::fts::query
