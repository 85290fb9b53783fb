// Light checks on the text of an SQL statement before the engine sees it: how many
// statements it holds, what kind the first one is, and how many AND/OR connectives it
// uses. A small lexer of its own, so quoted strings (dollar-quoted and escape strings
// too), quoted identifiers and comments are never mistaken for keywords or separators.
// Pure functions; never fail.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::catalog::sql_text {

// Connectives allowed in one text; longer chains belong in IN (...).
inline constexpr size_t kMaxConnectives = 1024;
// Texts shorter than this are never counted.
inline constexpr size_t kConnectiveScanFloor = 3072;

// The non-empty statements of `sql` (split at ';' outside quotes and comments), each as
// its upper-cased leading words (at most `words`), so callers can tell the kind.
std::vector<std::vector<std::string>> statement_heads(std::string_view sql, size_t words = 4);

// A cheap byte count of "or" and "and" (case-insensitive, no word boundaries): an upper
// bound on the connectives, used to skip the real count.
size_t connective_prescan(std::string_view sql);
// The AND and OR connectives outside quotes and comments (the AND of a BETWEEN joins no
// two conditions and is not one).
size_t count_connectives(std::string_view sql);

// True when the text must be refused for too many connectives.
bool too_many_connectives(std::string_view sql);

}  // namespace korvel::catalog::sql_text
