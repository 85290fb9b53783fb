#include "catalog/sql_text.h"
#include "utils/ascii.h"

#include <cctype>
#include <vector>

namespace korvel::catalog::sql_text {

namespace {

using utils::ascii_lower;
bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

enum class Tok { Word, Semicolon, Other };

// The end of the quoted run opened at `at` (quote `close`, doubled to escape; after a
// backslash too when `backslash`), or the end of the text when it never closes.
size_t quoted_end(std::string_view s, size_t at, char close, bool backslash) {
  size_t j = at + 1;
  while (j < s.size()) {
    if (backslash && s[j] == '\\') {
      j += 2;
      continue;
    }
    if (s[j] == close) {
      // A doubled quote is the quote character itself, not the end.
      if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return s.size();
}

// The length of the dollar quote tag ("$$" or "$name$") opening at `at`, or 0 when the
// '$' opens none (a parameter such as $1).
size_t dollar_tag(std::string_view s, size_t at) {
  size_t i = at + 1;
  if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
  while (i < s.size() && s[i] != '$' && (word_char(s[i]) || (s[i] & 0x80))) ++i;
  return i < s.size() && s[i] == '$' ? i + 1 - at : 0;
}

// Calls `on(kind, text)` for every token outside quotes and comments. Quoted strings
// (dollar-quoted and E'...' escape strings too) and identifiers come out as Other; an
// unterminated quote or comment runs to the end.
template <typename F>
void lex(std::string_view s, F&& on) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (size_t tag = c == '$' ? dollar_tag(s, i) : 0) {
      auto end = s.find(s.substr(i, tag), i + tag);
      const size_t stop = end == std::string_view::npos ? n : end + tag;
      on(Tok::Other, s.substr(i, stop - i));
      i = stop;
    } else if ((c == 'e' || c == 'E') && i + 1 < n && s[i + 1] == '\'') {
      const size_t stop = quoted_end(s, i + 1, '\'', true);
      on(Tok::Other, s.substr(i, stop - i));
      i = stop;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const size_t stop = quoted_end(s, i, c == '[' ? ']' : c, false);
      on(Tok::Other, s.substr(i, stop - i));
      i = stop;
    } else if (word_start(c)) {
      size_t j = i;
      while (j < n && word_char(s[j])) ++j;
      on(Tok::Word, s.substr(i, j - i));
      i = j;
    } else if (c == ';') {
      on(Tok::Semicolon, s.substr(i, 1));
      ++i;
    } else {
      // Numbers (with their exponent letters) and punctuation: never a keyword.
      size_t j = i + 1;
      if (std::isdigit(static_cast<unsigned char>(c)) || c == '.')
        while (j < n && (word_char(s[j]) || s[j] == '.')) ++j;
      on(Tok::Other, s.substr(i, j - i));
      i = j;
    }
  }
}

std::string upper(std::string_view w) {
  std::string out(w);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool is_keyword(std::string_view w, std::string_view kw) {
  if (w.size() != kw.size()) return false;
  for (size_t i = 0; i < w.size(); ++i)
    if (ascii_lower(w[i]) != kw[i]) return false;
  return true;
}

}  // namespace

std::vector<std::vector<std::string>> statement_heads(std::string_view sql, size_t words) {
  std::vector<std::vector<std::string>> out;
  bool open = false;  // a statement has begun since the last ';'
  lex(sql, [&](Tok t, std::string_view text) {
    if (t == Tok::Semicolon) {
      open = false;
      return;
    }
    if (!open) {
      out.emplace_back();
      open = true;
    }
    auto& head = out.back();
    if (head.size() < words) head.push_back(t == Tok::Word ? upper(text) : std::string(text));
  });
  return out;
}

size_t connective_prescan(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i + 1 < s.size()) {
    if (ascii_lower(s[i]) == 'o' && ascii_lower(s[i + 1]) == 'r') {
      ++count;
      i += 2;
    } else if (i + 2 < s.size() && ascii_lower(s[i]) == 'a' && ascii_lower(s[i + 1]) == 'n' &&
               ascii_lower(s[i + 2]) == 'd') {
      ++count;
      i += 3;
    } else {
      ++i;
    }
  }
  return count;
}

size_t count_connectives(std::string_view sql) {
  size_t count = 0;
  size_t depth = 0;
  // Parenthesis depths of the BETWEENs still waiting for their AND: that AND bounds a
  // range and joins no two conditions.
  std::vector<size_t> betweens;
  lex(sql, [&](Tok t, std::string_view text) {
    if (t == Tok::Other && text == "(") ++depth;
    if (t == Tok::Other && text == ")") {
      while (!betweens.empty() && betweens.back() >= depth) betweens.pop_back();
      if (depth) --depth;
    }
    if (t != Tok::Word) return;
    if (is_keyword(text, "between")) {
      betweens.push_back(depth);
    } else if (is_keyword(text, "and") && !betweens.empty() && betweens.back() == depth) {
      betweens.pop_back();
    } else if (is_keyword(text, "and") || is_keyword(text, "or")) {
      ++count;
    }
  });
  return count;
}

bool too_many_connectives(std::string_view sql) {
  if (sql.size() < kConnectiveScanFloor) return false;
  if (connective_prescan(sql) <= kMaxConnectives) return false;
  return count_connectives(sql) > kMaxConnectives;
}

}  // namespace korvel::catalog::sql_text
