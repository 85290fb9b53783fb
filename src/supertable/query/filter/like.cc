/*
 * Breaks LIKE patterns into literal fragments and those into index tokens. like_parts checks that
 * the expression has a usable shape and splits its pattern; Fragment::tokens then runs the
 * analyzer over one fragment and decides which words are certain to appear in the index. Wherever
 * a word's extent is in doubt, it is left open or dropped, which can only widen the set of rows.
 */
#include "supertable/query/filter/like.h"

#include "superfile/fts/tokenize.h"
#include "utils/utf8.h"

namespace korvel::supertable::query::filter {

namespace {

// Decodes the code point at `at` (valid UTF-8) and advances `at` past it.
char32_t next_char(std::string_view s, size_t& at) {
  const auto b = static_cast<uint8_t>(s[at]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut short by the end of the text is clamped, so the reads below stay in bounds.
  if (at + len > s.size()) len = s.size() - at;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<uint8_t>(s[at + i]) & 0x3F);
  at += len;
  return c;
}

char32_t first_char(std::string_view s) {
  size_t at = 0;
  return next_char(s, at);
}

// Needs a non-empty text, since the start index would wrap otherwise. Steps back over continuation
// bytes to the start of the last code point.
char32_t last_char(std::string_view s) {
  size_t at = s.size() - 1;
  while (at > 0 && (static_cast<uint8_t>(s[at]) & 0xC0) == 0x80) --at;
  return next_char(s, at);
}

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80) return true;
  return false;
}

bool ends_with_final_sigma(std::string_view s) { return s.ends_with("\xCF\x82"); }

}  // namespace

// False is the cautious answer, as it leaves a token open. The listed punctuation can sit inside a
// word, as in can't or 3.14, and non-ASCII characters are not classified at all.
bool is_boundary_char(char32_t c) {
  if (c >= 0x80) return false;
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  switch (c) {
    case '"': case '\'': case ',': case '.': case ':': case ';': case '_': return false;
    default: return true;
  }
}

// Tracing 'ab%c_': "ab" is anchored at its start only, "c" at neither end, and has_underscore is
// set. An empty pattern gives no fragments.
std::optional<LikePattern> split_like_pattern(std::string_view pattern) {
  LikePattern out;
  std::string current;
  bool at_start = true;
  auto close = [&](bool at_end) {
    if (!current.empty()) out.fragments.push_back(Fragment{std::move(current), at_start, at_end});
    // The string was moved from when a fragment was stored, so it must be cleared before reuse.
    current.clear();
    at_start = false;
  };
  for (size_t at = 0; at < pattern.size();) {
    const char c = pattern[at];
    if (c == '%') {
      ++at;
      close(false);
    } else if (c == '_') {
      ++at;
      out.has_underscore = true;
      close(false);
    } else if (c == '\\') {
      if (++at >= pattern.size()) return std::nullopt;
      const size_t from = at;
      // Takes the escaped character whole, even a multi-byte one, so an escaped % or _ becomes
      // ordinary text.
      next_char(pattern, at);
      current.append(pattern.substr(from, at - from));
    } else {
      const size_t from = at;
      next_char(pattern, at);
      current.append(pattern.substr(from, at - from));
    }
  }
  if (!current.empty()) close(true);
  return out;
}

std::vector<LikeToken> Fragment::tokens(const Tokenizer& analyzer, bool case_insensitive) const {
  const std::vector<std::string> words = analyzer.tokenize(text);
  const size_t n = words.size();
  auto is_cut = [&](size_t i) {
    return utils::utf8_chars(words[i]).value_or(0) == superfile::fts::tokenize::kMaxTokenChars;
  };
  // In '%quick brown%' neither end is a boundary, so "quick" is open at its start and "brown" at
  // its end. In '% brown%' the leading space closes the start of "brown".
  const bool starts_on_boundary = anchored_start || is_boundary_char(first_char(text));
  const bool ends_on_boundary = anchored_end || is_boundary_char(last_char(text));
  std::vector<LikeToken> out;
  for (size_t i = 0; i < n; ++i) {
    // A word of the cut length may continue in the next piece, which then starts mid-word.
    if (is_cut(i) || (i > 0 && is_cut(i - 1))) continue;
    LikeToken t{words[i], i == 0 && !starts_on_boundary, i + 1 == n && !ends_on_boundary};
    // ILIKE folds case by rules the analyzer's lower-casing does not share outside ASCII.
    if (case_insensitive && has_non_ascii(t.text)) continue;
    // A final sigma is only final while the word ends there.
    if (t.open_end && ends_with_final_sigma(t.text)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<LikeParts> like_parts(const FilterExpr& expr, const FilterColumns& columns) {
  const auto* l = std::get_if<Like>(&expr.node);
  if (!l || l->negated || !l->expr || !l->pattern) return std::nullopt;
  // split_like_pattern resolves only the backslash, so a pattern with another escape would be
  // split in the wrong places.
  if (l->escape && *l->escape != "\\") return std::nullopt;
  const ColumnRef* column = as_column(*l->expr);
  if (!column) return std::nullopt;
  auto text = string_literal(*l->pattern);
  if (!text || columns.fts_columns.empty() || !columns.is_fts(column->name)) return std::nullopt;
  auto pattern = split_like_pattern(*text);
  if (!pattern) return std::nullopt;
  TokenizerPtr analyzer = columns.analyzer_for(column->name);
  if (!analyzer || analyzer->name() != "standard") return std::nullopt;
  return LikeParts{std::move(*pattern), column->name, std::move(analyzer), l->case_insensitive};
}

}  // namespace korvel::supertable::query::filter
