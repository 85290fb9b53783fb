/*
 * Splits query text into required, optional and excluded terms and phrases, with the caller's
 * analyzer making the terms. Tokenizer::parse enters parse_with, which cuts the text at double
 * quotes: text outside them goes through Tokenizer::parse_unquoted_segment to
 * parse_unquoted_segment_with, and quoted text is tokenized with positions into a Phrase. Both
 * paths add to one ParsedQuery, which into_clauses can later turn into its "and" form.
 * unique_tokens stands apart and builds a sorted term set from Arrow string values.
 */
#include "superfile/fts/query.h"

#include <arrow/scalar.h>
#include <arrow/type.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace korvel::superfile::fts::query {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Splits at characters with the White_Space property, skipping empty pieces.
template <class Fn>
void split_white_space(std::string_view s, Fn&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0, word_start = 0;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    // U8_NEXT moves i past one character and yields a negative c for ill-formed UTF-8, which stays
    // part of its word. With two spaces between a and b, the first space emits "a" and sets
    // word_start to 2; the second starts at 2, so no empty piece is emitted.
    U8_NEXT(p, i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (at > word_start) fn(s.substr(word_start, at - word_start));
      word_start = i;
    }
  }
  if (len > word_start) fn(s.substr(word_start));
}

}  // namespace

// Both vectors grow together, so offsets[i] belongs to terms[i].
void Phrase::push(std::string term, uint64_t offset) {
  terms.push_back(std::move(term));
  offsets.push_back(static_cast<uint32_t>(
      std::min<uint64_t>(offset, std::numeric_limits<uint32_t>::max())));
}

Phrase Phrase::map(const std::function<std::string(const std::string&)>& fn) const {
  Phrase out;
  out.offsets = offsets;
  out.terms.reserve(terms.size());
  for (const auto& t : terms) out.terms.push_back(fn(t));
  return out;
}

ParsedQuery ParsedQuery::into_clauses(bool or_mode) && {
  // Optional clauses go after the required ones already present; excluded clauses are the same in
  // both modes.
  if (!or_mode) {
    for (auto& t : should_terms) must_terms.push_back(std::move(t));
    should_terms.clear();
    for (auto& p : should_phrases) must_phrases.push_back(std::move(p));
    should_phrases.clear();
  }
  return std::move(*this);
}

void parse_unquoted_segment_with(const tokenize::Tokenizer& analyzer, std::string_view segment,
                                 ParsedQuery& out) {
  split_white_space(segment, [&](std::string_view word) {
    std::vector<std::string>* list = &out.should_terms;
    std::string_view rest = word;
    // A lone sign has size 1 and is passed on as optional text. If the analyzer makes several
    // terms of one word, they share the list its sign chose.
    if (word.size() > 1 && word[0] == '+') {
      list = &out.must_terms;
      rest = word.substr(1);
    } else if (word.size() > 1 && word[0] == '-') {
      list = &out.must_not_terms;
      rest = word.substr(1);
    }
    analyzer.tokenize_each_query(rest, [&](std::string&& t) { list->push_back(std::move(t)); });
  });
}

ParsedQuery parse_with(const tokenize::Tokenizer& analyzer, std::string_view q) {
  ParsedQuery out;
  size_t pending = 0;
  size_t j = q.find('"', pending);
  while (j != std::string_view::npos) {
    size_t k = q.find('"', j + 1);
    // An unclosed quote acts as a separator: for a "b c the text before it is parsed here, and the
    // call after the loop parses b c as plain words.
    if (k == std::string_view::npos) {
      analyzer.parse_unquoted_segment(q.substr(pending, j - pending), out);
      pending = j + 1;
      break;
    }
    char prefix = 0;
    // A sign counts only when it touches the quote and starts the segment or follows a space, so
    // a+"b c" has no prefix. Testing j - 1 == pending first also keeps q[j - 2] from being read
    // before the start of the text.
    if (j > pending && (q[j - 1] == '+' || q[j - 1] == '-') &&
        (j - 1 == pending || is_ascii_space(q[j - 2])))
      prefix = q[j - 1];
    size_t seg_end = prefix ? j - 1 : j;
    analyzer.parse_unquoted_segment(q.substr(pending, seg_end - pending), out);

    Phrase phrase;
    std::optional<uint64_t> base;
    analyzer.tokenize_each_query_positioned(q.substr(j + 1, k - j - 1),
                                            [&](std::string&& t, uint64_t pos) {
                                              // Offsets are relative to the first term emitted, so
                                              // positions 2 and 4 become 0 and 2.
                                              if (!base) base = pos;
                                              phrase.push(std::move(t), pos >= *base ? pos - *base : 0);
                                            });
    // A quoted text that yields one term needs no position check and joins the term lists; one
    // that yields none adds nothing.
    if (phrase.terms.size() == 1) {
      auto& list = prefix == '+' ? out.must_terms
                   : prefix == '-' ? out.must_not_terms
                                   : out.should_terms;
      list.push_back(std::move(phrase.terms[0]));
    } else if (phrase.terms.size() >= 2) {
      auto& list = prefix == '+' ? out.must_phrases
                   : prefix == '-' ? out.must_not_phrases
                                   : out.should_phrases;
      list.push_back(std::move(phrase));
    }
    pending = k + 1;
    j = q.find('"', pending);
  }
  if (pending <= q.size()) analyzer.parse_unquoted_segment(q.substr(pending), out);
  return out;
}

std::vector<std::string> unique_tokens(const tokenize::Tokenizer& analyzer,
                                       const std::vector<std::shared_ptr<arrow::Scalar>>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (!v || !v->is_valid) continue;
    auto id = v->type->id();
    if (id != arrow::Type::STRING && id != arrow::Type::LARGE_STRING) continue;
    const auto& bs = static_cast<const arrow::BaseBinaryScalar&>(*v);
    if (!bs.value) continue;
    auto toks = analyzer.tokenize(std::string_view(
        reinterpret_cast<const char*>(bs.value->data()), static_cast<size_t>(bs.value->size())));
    for (auto& t : toks) out.push_back(std::move(t));
  }
  // std::unique drops only adjacent repeats, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace korvel::superfile::fts::query

namespace korvel::superfile::fts::tokenize {

query::ParsedQuery Tokenizer::parse(std::string_view text) const {
  return query::parse_with(*this, text);
}

void Tokenizer::parse_unquoted_segment(std::string_view segment, query::ParsedQuery& out) const {
  query::parse_unquoted_segment_with(*this, segment, out);
}

}  // namespace korvel::superfile::fts::tokenize
