// LIKE and ILIKE in SQL statements, with the meaning they have everywhere else in the
// system (filters, pushed-down predicates): LIKE compares case, ILIKE ignores it, '%'
// stands for any run of characters, '_' for exactly one character (not byte), and a
// backslash escapes the next character unless an ESCAPE clause names another one.
//
// The engine's grammar has no ILIKE; its REGEXP operator has the same precedence and
// forms (NOT, ESCAPE) and no built-in function, so ILIKE is spelled as REGEXP before a
// statement is prepared and `regexp` is the case-blind matcher. A statement that writes
// REGEXP itself is refused rather than given that meaning.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "supertable/table_error.h"
#include "utils/result.h"

struct sqlite3;

namespace korvel::supertable::query::sql::sqlite {

// Whether `text` matches `pattern`; none when the pattern ends with a lone escape.
std::optional<bool> like_match(std::string_view text, std::string_view pattern, char32_t escape, bool fold_case);

// `sql` with every ILIKE keyword spelled as the engine's REGEXP; InvalidQuery when the
// statement names REGEXP itself. Literals, quoted names and comments are left alone.
Result<std::string, error::QueryError> spell_ilike(std::string_view sql);

// The ILIKE keyword back in an engine message about a rewritten statement.
std::string unspell_ilike(std::string message);

// The engine's result code of a pattern the statement got wrong (a bad ESCAPE, a
// trailing escape): the query's fault, not the engine's. No read-only statement meets
// this code otherwise.
inline constexpr int kPatternError = 20;  // SQLITE_MISMATCH

// Installs `like` (2 and 3 arguments) and `regexp` (ILIKE, 2 and 3 arguments).
int register_like_functions(sqlite3* db);

}  // namespace korvel::supertable::query::sql::sqlite
