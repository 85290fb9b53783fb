// Quoting of names and texts inside error messages: the text in double quotes with
// quotes, backslashes and control characters escaped ("\"", "\\", "\n", "\r", "\t",
// "\0", others as "\u{..}"), so a message always shows exactly which name was meant.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace korvel::utils {

std::string quoted(std::string_view text);
// Exact matches for strings: an unqualified call with a std::string argument also sees
// std::quoted by argument-dependent lookup once <iomanip> is in scope, and must still
// choose this one.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }
// A list of names as messages show it: ["a", "b"], each name quoted as above.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace korvel::utils
