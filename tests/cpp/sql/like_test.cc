// LIKE and ILIKE matching of SQL statements, and the spelling of ILIKE for the engine.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "supertable/query/sql/sqlite/sqlite_like.h"

namespace {

namespace sq = korvel::supertable::query::sql::sqlite;

// Escape character and case folding are arguments of each call, so every row sets both. Comparing
// optionals keeps a refused pattern apart from one that simply does not match.
TEST(SqlLike, MatchesByCharacterWithEscapes) {
  struct Case {
    const char* text;
    const char* pattern;
    char32_t escape;
    bool fold;
    // nullopt is wanted where the pattern ends in its own escape character, which leaves nothing
    // to escape.
    std::optional<bool> want;
  };
  // For mississippi against %iss%ip%, the first % takes "m", the second takes the second "iss",
  // and the last takes "pi".
  const Case cases[] = {
      {"red fox", "red%", '\\', false, true},
      {"Red fox", "red%", '\\', false, false},
      {"Red fox", "red%", '\\', true, true},
      {"abc", "a_c", '\\', false, true},
      {"aéc", "a_c", '\\', false, true},  // one character, two bytes
      {"ac", "a_c", '\\', false, false},
      {"a%c", "a\\%c", '\\', false, true},
      {"abc", "a\\%c", '\\', false, false},
      {"a_c", "a!_c", '!', false, true},
      {"a\\c", "a\\c", '!', false, true},  // a backslash is plain under another escape
      {"aaab", "%a%b", '\\', false, true},
      {"aaa", "%a%b", '\\', false, false},
      {"mississippi", "%iss%ip%", '\\', false, true},
      {"", "%", '\\', false, true},
      {"", "_", '\\', false, false},
      {"x", "", '\\', false, false},
      {"ab", "ab\\", '\\', false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sq::like_match(c.text, c.pattern, c.escape, c.fold), c.want) << c.text << " ~ " << c.pattern;
}

TEST(SqlLike, IlikeIsSpelledOnlyWhereItIsAKeyword) {
  struct Case {
    const char* sql;
    // Null means the statement must come back unchanged: its ilike sits in a string, quoted name,
    // comment, parameter or longer word.
    const char* want;
  };
  const Case cases[] = {
      {"SELECT 1 WHERE a ILIKE 'x'", "SELECT 1 WHERE a REGEXP 'x'"},
      {"select 1 where a not ilike 'x' escape '!'", "select 1 where a not REGEXP 'x' escape '!'"},
      {"SELECT 'ILIKE', \"ILIKE\", `ilike`, [ilike] -- ILIKE\n/* ILIKE */", nullptr},
      {"SELECT 'it''s ILIKE' AS ilike_col, ilike2, :ilike, 1ilike", nullptr},
  };
  for (const auto& c : cases) {
    auto got = sq::spell_ilike(c.sql);
    ASSERT_TRUE(got.has_value()) << c.sql;
    EXPECT_EQ(*got, c.want ? c.want : c.sql);
  }
  // ILIKE is respelled as REGEXP, so a REGEXP already in the statement could not be told from a
  // respelled one.
  for (const char* refused : {"SELECT a REGEXP 'x'", "SELECT regexp('x', a)"}) {
    auto got = sq::spell_ilike(refused);
    ASSERT_FALSE(got.has_value()) << refused;
    EXPECT_NE(got.error().to_string().find("REGEXP is not supported"), std::string::npos);
  }
}

}  // namespace
