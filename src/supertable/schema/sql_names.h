// Column names as SQL sees them: identifiers resolve ignoring ASCII case, so two names
// that differ only in case would bind to one column there, and a user column spelled like
// a search result's score column would hide or be hidden by it.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::supertable::schema {

// The column every search result adds.
inline constexpr std::string_view kScoreColumn = "score";

// The first pair of `names` (in order: the earlier one first) equal ignoring ASCII case;
// exact duplicates count too. None when SQL tells every name apart.
std::optional<std::pair<std::string, std::string>> case_collision(std::span<const std::string> names);

// The message of a column name refused because it is `kScoreColumn` ignoring case.
std::string reserved_score_text(std::string_view name);

// The message of a refused name `name` that SQL cannot tell from `other`.
std::string case_collision_text(std::string_view name, std::string_view other);

}  // namespace korvel::supertable::schema
