/*
 * Finds column names that collide once ASCII case is folded and words the messages for refusing
 * them.
 */
#include "supertable/schema/sql_names.h"

#include <fmt/format.h>

#include <unordered_map>

#include "utils/ascii.h"

namespace korvel::supertable::schema {

std::optional<std::pair<std::string, std::string>> case_collision(std::span<const std::string> names) {
  std::unordered_map<std::string, const std::string*> seen;
  seen.reserve(names.size());
  for (const auto& n : names) {
    // The map points into `names` instead of copying. For a, B, A the third insert meets a, giving
    // the pair (a, A).
    auto [it, fresh] = seen.emplace(utils::ascii_lower(n), &n);
    if (!fresh) return std::pair{*it->second, n};
  }
  return std::nullopt;
}

std::string reserved_score_text(std::string_view name) {
  std::string text = fmt::format("column name \"{}\" is reserved for the score of search results", name);
  // Score gets this hint; score itself does not.
  if (name != kScoreColumn) text += fmt::format(" (SQL does not tell it from \"{}\")", kScoreColumn);
  return text;
}

std::string case_collision_text(std::string_view name, std::string_view other) {
  return fmt::format("column name \"{}\" differs from \"{}\" only in case, and SQL does not tell such names apart",
                     name, other);
}

}  // namespace korvel::supertable::schema
