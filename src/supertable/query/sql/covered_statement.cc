/*
 * Recognises a narrow form of SELECT and turns it into a `CoveredStatement`; whatever falls
 * outside that form gives none. `tokens` first splits the whole text, and `Parser` then walks the
 * list once with a single cursor, one method per grammar rule. A failed rule ends the whole parse,
 * so methods don't restore the cursor when they give up. Tokens keep their offsets in the source,
 * from which the select items and the WHERE clause are copied out as written.
 */
#include "supertable/query/sql/covered_statement.h"

#include <cctype>
#include <cstdint>

namespace korvel::supertable::query::sql {

namespace {

// `begin` and `end` are byte offsets into the statement, with `end` one past the last byte and
// quotes included.
struct Token {
  enum Kind { Word, Quoted, Punct } kind;
  std::string text;  // words as written, quoted names unquoted, punctuation itself
  size_t begin = 0, end = 0;
};

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return word_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Words, quoted names, numbers and ( ) , * ; — anything else (literals, comments,
// operators) means the statement is not one of ours.
std::optional<std::vector<Token>> tokens(std::string_view s) {
  std::vector<Token> out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (word_char(c)) {
      size_t e = i;
      while (e < s.size() && word_char(s[e])) ++e;
      // Numbers become words too, as digits count as word characters. `name` later refuses a word
      // starting with a digit, and `integer` refuses one with a letter in it.
      out.push_back({Token::Word, std::string(s.substr(i, e - i)), i, e});
      i = e;
    } else if (c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::string name;
      size_t e = i + 1;
      for (;; ++e) {
        // A quoted name that never closes declines the statement.
        if (e >= s.size()) return std::nullopt;
        if (s[e] != close) {
          name += s[e];
          continue;
        }
        // A doubled closing quote stands for one quote inside the name, so "a""b" reads as a"b.
        // Brackets have no such escape here and end at the first ].
        if (close != ']' && e + 1 < s.size() && s[e + 1] == close) {
          name += close;
          ++e;
          continue;
        }
        break;
      }
      out.push_back({Token::Quoted, std::move(name), i, e + 1});
      i = e + 1;
    } else if (c == '(' || c == ')' || c == ',' || c == '*' || c == ';' || c == '-' || c == '+') {
      // Signs are tokens of their own, and `integer` takes one at most. A `--` comment therefore
      // arrives as two minus signs, which no rule accepts.
      out.push_back({Token::Punct, std::string(1, c), i, i + 1});
      ++i;
    } else if (c == '<' || c == '>' || c == '=' || c == '!') {
      // Comparison operators, two characters where they can be.
      const bool two = i + 1 < s.size() && (s[i + 1] == '=' || (c == '<' && s[i + 1] == '>'));
      out.push_back({Token::Punct, std::string(s.substr(i, two ? 2 : 1)), i, i + (two ? 2 : 1)});
      i += two ? 2 : 1;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// `upper` must be given in capitals, since only the token's letters are converted. Quoted tokens
// never match, so "from" in quotes stays an ordinary name.
bool keyword(const Token& t, std::string_view upper) {
  if (t.kind != Token::Word || t.text.size() != upper.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(t.text[i])) != upper[i]) return false;
  return true;
}

// Words that end a select item or cannot be a name here.
bool reserved(const Token& t) {
  for (auto k : {"SELECT", "FROM", "GROUP", "BY", "AS", "WHERE", "ORDER", "LIMIT", "HAVING", "DISTINCT", "ALL",
                 "UNION", "WINDOW", "OVER", "FILTER", "AND", "OR", "NOT", "BETWEEN"})
    if (keyword(t, k)) return true;
  return false;
}

class Parser {
 public:
  Parser(std::string_view sql, std::vector<Token> t) : sql_(sql), t_(std::move(t)) {}

  std::optional<CoveredStatement> statement() {
    CoveredStatement out;
    if (!eat_keyword("SELECT")) return std::nullopt;
    do {
      auto item = select_item();
      if (!item) return std::nullopt;
      out.items.push_back(std::move(*item));
    } while (eat(","));
    if (!eat_keyword("FROM")) return std::nullopt;
    auto table = name();
    if (!table) return std::nullopt;
    out.table = *table;
    if (eat_keyword("WHERE")) {
      const size_t first = at_;
      if (!range(out)) return std::nullopt;
      // Copies from the first to the last token of the clause, so the text keeps its own spacing
      // and spelling. `range` has consumed at least one token when it succeeds, which makes `at_ -
      // 1` valid.
      out.where = std::string(sql_.substr(t_[first].begin, t_[at_ - 1].end - t_[first].begin));
    }
    if (eat_keyword("GROUP")) {
      if (!eat_keyword("BY")) return std::nullopt;
      out.group_by = name();
      if (!out.group_by) return std::nullopt;
    }
    while (eat(";")) {
    }
    // Leftover tokens decline the statement, so a table alias, a join or an ORDER BY is never
    // silently ignored.
    if (at_ < t_.size()) return std::nullopt;
    return out;
  }

 private:
  // leaf (AND leaf)*, folded into one range on one column.
  bool range(CoveredStatement& out) {
    CoveredRange r;
    do {
      // Looks one token past the name without consuming anything, since the other comparison forms
      // also start with a name.
      if (at_ + 1 < t_.size() && t_[at_].kind != Token::Punct && keyword(t_[at_ + 1], "BETWEEN")) {
        auto column = name();
        ++at_;  // BETWEEN
        auto lo = integer();
        if (!column || !lo || !eat_keyword("AND")) return false;
        auto hi = integer();
        if (!hi || !bound(r, *column, ">=", *lo) || !bound(r, *column, "<=", *hi)) return false;
        // In a do-while loop this jumps to the condition, so an AND for the next comparison is
        // still consumed. The AND inside BETWEEN was already taken above.
        continue;
      }
      // column op literal, or literal op column (the operator mirrored).
      std::optional<std::string> column = at_ < t_.size() && t_[at_].kind != Token::Punct ? name() : std::nullopt;
      std::optional<int64_t> value = column ? std::nullopt : integer();
      if (!column && !value) return false;
      if (at_ >= t_.size() || t_[at_].kind != Token::Punct) return false;
      // Takes any punctuation as the operator; `bound` refuses whatever is not a comparison it can
      // express, such as != or <>.
      std::string op = t_[at_++].text;
      if (column) {
        value = integer();
      } else {
        column = name();
        // `5 < n` says the same as `n > 5`, so the operator is turned round; equality stays as it
        // is.
        op = op == "<" ? ">" : op == ">" ? "<" : op == "<=" ? ">=" : op == ">=" ? "<=" : op;
      }
      if (!column || !value || !bound(r, *column, op, *value)) return false;
    } while (eat_keyword("AND"));
    if (!r.lower && !r.upper) return false;
    out.range = std::move(r);
    return true;
  }

  // Adds one comparison to the range: false for another column, another operator, or a
  // bound set twice.
  static bool bound(CoveredRange& r, const std::string& column, const std::string& op, int64_t v) {
    if (r.column.empty()) r.column = column;
    // Names are compared exactly, so `N > 1 AND n < 5` counts as two columns and is refused.
    if (r.column != column) return false;
    if (op == "=" || op == "==") {
      // Equality sets both ends, so it can't join an earlier bound. The inclusive flags are left
      // alone, which relies on `CoveredRange` starting with both ends inclusive.
      if (r.lower || r.upper) return false;
      r.lower = r.upper = v;
      return true;
    }
    const bool lower = op == ">" || op == ">=";
    if (!lower && op != "<" && op != "<=") return false;
    auto& b = lower ? r.lower : r.upper;
    if (b) return false;
    // The flag that follows comes from the operator's length: >= and <= have two characters and
    // include the end, > and < have one and don't.
    b = v;
    (lower ? r.lower_inclusive : r.upper_inclusive) = op.size() == 2;
    return true;
  }

  // An integer literal with an optional sign, within 64 bits.
  std::optional<int64_t> integer() {
    bool negative = false;
    if (eat("-")) negative = true;
    else eat("+");
    if (at_ >= t_.size() || t_[at_].kind != Token::Word) return std::nullopt;
    const std::string& digits = t_[at_].text;
    // Nineteen digits reach at most 9999999999999999999, which still fits an unsigned 64-bit
    // integer, so `stoull` below can't throw for range.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    for (char d : digits)
      if (!std::isdigit(static_cast<unsigned char>(d))) return std::nullopt;
    ++at_;
    const auto magnitude = std::stoull(digits);
    // The limit applies before the sign, so the smallest 64-bit integer, whose magnitude is one
    // higher, is declined.
    if (magnitude > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  }

  std::optional<CoveredItem> select_item() {
    CoveredItem item;
    const size_t first = at_;
    if (at_ + 1 < t_.size() && t_[at_].kind == Token::Word && t_[at_ + 1].text == "(" &&
        t_[at_ + 1].kind == Token::Punct) {
      auto call = aggregate();
      if (!call) return std::nullopt;
      item.call = std::move(*call);
    } else {
      auto column = name();
      if (!column) return std::nullopt;
      item.column = *column;
    }
    // Taken before the alias is read, so `sum(n) AS total` has the span `sum(n)`.
    item.span = std::string(sql_.substr(t_[first].begin, t_[at_ - 1].end - t_[first].begin));
    const bool as = eat_keyword("AS");
    // AS is optional, but once written a name must follow.
    if (as || (at_ < t_.size() && t_[at_].kind != Token::Punct && !reserved(t_[at_]))) {
      item.alias = name();
      if (!item.alias) return std::nullopt;
    }
    return item;
  }

  std::optional<AggregateCall> aggregate() {
    using Kind = AggregateCall::Kind;
    const Token& f = t_[at_];
    std::optional<Kind> kind;
    if (keyword(f, "COUNT")) kind = Kind::Count;
    if (keyword(f, "SUM")) kind = Kind::Sum;
    if (keyword(f, "MIN")) kind = Kind::Min;
    if (keyword(f, "MAX")) kind = Kind::Max;
    if (keyword(f, "AVG")) kind = Kind::Avg;
    if (!kind) return std::nullopt;
    // `select_item` has already checked that both tokens are there.
    at_ += 2;  // the name and "("
    AggregateCall call{*kind, {}};
    if (*kind == Kind::Count) {
      // Accepts count(*) and count(1), which both count rows. count(n) would have to leave out
      // nulls, so it is declined.
      if (!eat("*") && !(at_ < t_.size() && t_[at_].kind == Token::Word && t_[at_].text == "1" && ++at_))
        return std::nullopt;
    } else {
      auto column = name();
      if (!column) return std::nullopt;
      call.column = *column;
    }
    if (!eat(")")) return std::nullopt;
    return call;
  }

  std::optional<std::string> name() {
    if (at_ >= t_.size()) return std::nullopt;
    const Token& t = t_[at_];
    // Reading the first character is fine because a word token holds at least one.
    if (t.kind == Token::Punct || (t.kind == Token::Word && (reserved(t) || !word_start(t.text[0]))))
      return std::nullopt;
    ++at_;
    return t.text;
  }

  // Moves the cursor only on a match, so callers can use it to test for optional parts.
  bool eat(std::string_view punct) {
    if (at_ < t_.size() && t_[at_].kind == Token::Punct && t_[at_].text == punct) return ++at_, true;
    return false;
  }
  bool eat_keyword(std::string_view upper) {
    if (at_ < t_.size() && keyword(t_[at_], upper)) return ++at_, true;
    return false;
  }

  // A view, not a copy: the caller's text must stay alive while parsing, and the token offsets
  // refer to it.
  std::string_view sql_;
  std::vector<Token> t_;
  size_t at_ = 0;
};

}  // namespace

std::optional<CoveredStatement> parse_covered_statement(std::string_view sql) {
  auto t = tokens(sql);
  if (!t) return std::nullopt;
  return Parser(sql, std::move(*t)).statement();
}

}  // namespace korvel::supertable::query::sql
