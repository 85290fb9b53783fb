/*
 * Gives SQLite a case-sensitive LIKE and a case-blind ILIKE. SQLite has no ILIKE operator, but it
 * parses REGEXP as one and calls a user function for it, so spell_ilike() rewrites the word before
 * a statement is compiled and unspell_ilike() turns it back in error messages.
 * register_like_functions() installs one callback under both names, with the user data telling
 * them apart. The callback uses the matcher here for LIKE and for pure ASCII, and Arrow's for
 * case-blind matching of other text.
 */
#include "supertable/query/sql/sqlite/sqlite_like.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <sqlite3.h>

#include <cctype>
#include <vector>

namespace korvel::supertable::query::sql::sqlite {

namespace {

// Bytes that are not UTF-8 stand for themselves, apart from every character.
constexpr char32_t kRawByte = 0x110000;

// Decodes so that `_` stands for one character and not one byte. The bytes C3 A9 become the single
// value E9, while a stray FF becomes 0x1100FF, above the last Unicode character.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Reads the length from the lead byte. Zero marks a byte that cannot start a character, such
    // as a continuation byte.
    const size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      ok = (t & 0xC0) == 0x80;
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      out.push_back(kRawByte + b);
      // Moves on by one byte only, so a valid character right after a broken sequence is still
      // recognised.
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// One pattern element: a literal character, '_' (any one) or '%' (any run).
struct Element {
  enum Kind { Literal, One, Run } kind;
  char32_t c = 0;
};

// Returns none if the pattern ends in its escape character. The escape is tested before the
// wildcards, so even `%` can serve as the escape.
std::optional<std::vector<Element>> compile(std::string_view pattern, char32_t escape, bool fold_case) {
  std::vector<Element> out;
  const auto p = code_points(pattern);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == escape) {
      if (i + 1 == p.size()) return std::nullopt;
      ++i;
      out.push_back({Element::Literal, fold_case ? ascii_lower(p[i]) : p[i]});
    } else if (p[i] == '%') {
      // Neighbouring runs are merged, as `a%%b` means the same as `a%b`.
      if (out.empty() || out.back().kind != Element::Run) out.push_back({Element::Run});
    } else if (p[i] == '_') {
      out.push_back({Element::One});
    } else {
      out.push_back({Element::Literal, fold_case ? ascii_lower(p[i]) : p[i]});
    }
  }
  return out;
}

// Wildcard match that backtracks only to the last run: linear in practice, at worst
// text length times pattern length.
bool match(const std::u32string& text, const std::vector<Element>& pattern, bool fold_case) {
  size_t t = 0, p = 0;
  std::optional<std::pair<size_t, size_t>> resume;  // (pattern after the run, text it took from)
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p].kind == Element::Run) {
      // On a mismatch the latest run takes one more character and matching resumes after it. With
      // text `aab` and pattern `%ab`, the first try fails at the second `a`; the run then takes
      // the first `a` and the rest matches. Earlier runs need no second look.
      resume = std::pair{++p, t};
      continue;
    }
    const char32_t c = fold_case ? ascii_lower(text[t]) : text[t];
    if (p < pattern.size() && (pattern[p].kind == Element::One || pattern[p].c == c)) {
      ++p;
      ++t;
      continue;
    }
    if (!resume) return false;
    p = resume->first;
    t = ++resume->second;
  }
  while (p < pattern.size() && pattern[p].kind == Element::Run) ++p;
  // Text is used up, so the pattern must be too, apart from runs, which may match nothing.
  return p == pattern.size();
}

// Case-blind matching beyond ASCII follows the compute library's own ILIKE, so that SQL
// and the pushed-down filters agree on every letter.
std::optional<bool> unicode_ilike(std::string_view text, std::string_view pattern, char32_t escape) {
  // Its pattern language escapes with a backslash: rewrite another escape into one.
  std::string translated;
  const auto p = code_points(pattern);
  for (size_t i = 0; i < p.size(); ++i) {
    std::string one;
    char32_t c = p[i];
    bool literal = false;
    if (c == escape) {
      if (i + 1 == p.size()) return std::nullopt;
      c = p[++i];
      literal = true;
    }
    // Keeps a backslash only where Arrow needs one. With `!` as the escape, `!%` becomes `\%`,
    // `!a` becomes plain `a`, and a lone backslash is doubled so that it stays a literal.
    if (literal && (c == '%' || c == '_' || c == '\\')) translated += '\\';
    else if (!literal && c == '\\') translated += '\\';  // a plain backslash when another escape rules
    // Re-encode the character.
    if (c >= kRawByte) translated += static_cast<char>(c - kRawByte);
    else if (c < 0x80) translated += static_cast<char>(c);
    else if (c < 0x800) translated += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    else if (c < 0x10000)
      translated += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
    else
      translated += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  arrow::compute::MatchSubstringOptions options(translated, true);
  auto r = arrow::compute::CallFunction("match_like", {arrow::Datum(std::make_shared<arrow::StringScalar>(std::string(text)))},
                                        &options);
  // Text that is not UTF-8 is beyond its reach: fold ASCII only, as the fast path does.
  if (!r.ok() || !r->is_scalar()) return like_match(text, pattern, escape, true);
  const auto& s = static_cast<const arrow::BooleanScalar&>(*r->scalar());
  return s.is_valid && s.value;
}

// The text is fetched before its length, because fetching may convert the value, for example a
// number, and the length refers to the converted form. The view points into SQLite's memory and
// must not outlive the call.
std::string_view text_of(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

void pattern_error(sqlite3_context* ctx, const char* text) {
  // The message has to be set first: setting it resets the error code to the general one, which
  // would hide the code run() looks for.
  sqlite3_result_error(ctx, text, -1);
  sqlite3_result_error_code(ctx, kPatternError);
}

// like(pattern, text [, escape]) and regexp(pattern, text [, escape]): the argument
// order of the engine's LIKE-family operators.
void like_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // Only the address given at registration matters: it is null for LIKE and set for ILIKE.
  const bool fold_case = sqlite3_user_data(ctx) != nullptr;
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // Backslash escapes even without an ESCAPE clause, so `a\%` matches only the text `a%`.
  char32_t escape = '\\';
  if (argc == 3) {
    const auto e = code_points(text_of(argv[2]));
    // Counted in characters, so a non-ASCII escape of several bytes is accepted, while an empty
    // string is refused.
    if (e.size() != 1) return pattern_error(ctx, "ESCAPE expression must be a single character");
    escape = e[0];
  }
  const auto pattern = text_of(argv[0]);
  const auto text = text_of(argv[1]);
  const auto got = fold_case && !(is_ascii(text) && is_ascii(pattern)) ? unicode_ilike(text, pattern, escape)
                                                                        : like_match(text, pattern, escape, fold_case);
  if (!got) return pattern_error(ctx, "a LIKE pattern must not end with its escape character");
  sqlite3_result_int(ctx, *got ? 1 : 0);
}

// Bytes from 0x80 up count as letters, as in SQLite's identifiers, so a keyword glued to a
// non-ASCII letter is not taken for a keyword.
bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool word_char(char c) { return word_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }

bool same_word(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != upper[i]) return false;
  return true;
}

}  // namespace

std::optional<bool> like_match(std::string_view text, std::string_view pattern, char32_t escape, bool fold_case) {
  auto compiled = compile(pattern, escape, fold_case);
  if (!compiled) return std::nullopt;
  return match(code_points(text), *compiled, fold_case);
}

Result<std::string, error::QueryError> spell_ilike(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  // Each pass consumes one token and copies it unchanged unless it is the word ILIKE. Quoted text
  // and comments are taken whole, so `'x ILIKE y'` is left alone.
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    size_t end = i + 1;
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      end = sql.find(close, i + 1);
      // A doubled quote inside stays inside; an unclosed one runs to the end (the
      // engine reports it).
      while (end != std::string_view::npos && close != ']' && end + 1 < sql.size() && sql[end + 1] == close)
        end = sql.find(close, end + 2);
      end = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() : end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (word_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == ':' || c == '@' || c == '$') {
      // A word, or a number or parameter name that merely contains letters.
      while (end < sql.size() && word_char(sql[end])) ++end;
      const auto word = sql.substr(i, end - i);
      // Refused because a user's own REGEXP would otherwise reach the function registered for
      // ILIKE and match by the wrong rules. A parameter such as `:regexp` starts with a colon and
      // passes.
      if (word_start(c) && same_word(word, "REGEXP"))
        return unexpected(error::QueryError::make(error::QueryError::Kind::InvalidQuery,
                                                  "REGEXP is not supported; use LIKE or ILIKE"));
      if (word_start(c) && same_word(word, "ILIKE")) {
        out += "REGEXP";
        i = end;
        continue;
      }
    }
    out.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string unspell_ilike(std::string message) {
  static constexpr std::string_view kSpelled = "REGEXP";
  // Ends because the replacement does not contain the searched word.
  for (size_t at; (at = message.find(kSpelled)) != std::string::npos;) message.replace(at, kSpelled.size(), "ILIKE");
  return message;
}

int register_like_functions(sqlite3* db) {
  // Static because SQLite keeps the pointer for as long as the function is registered.
  static int fold = 1;
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  // The third argument is present when the operator has an ESCAPE clause, and SQLite looks
  // functions up by argument count, so both forms are registered.
  for (int argc : {2, 3}) {
    int rc = sqlite3_create_function_v2(db, "like", argc, flags, nullptr, like_function, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
      rc = sqlite3_create_function_v2(db, "regexp", argc, flags, &fold, like_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace korvel::supertable::query::sql::sqlite
