// Quoting of names and texts inside error messages: the text in double quotes with
// quotes, backslashes and control characters escaped ("\"", "\\", "\n", "\r", "\t",
// "\0", others as "\u{..}"), so a message always shows exactly which name was meant.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace korvel::utils {

std::string quoted(std::string_view text);
// A list of names as messages show it: ["a", "b"], each name quoted as above.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace korvel::utils
