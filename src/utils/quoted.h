// Quoting of names and texts inside error messages: the text in double quotes with
// quotes, backslashes and control characters escaped ("\"", "\\", "\n", "\r", "\t",
// "\0", others as "\u{..}"), so a message always shows exactly which name was meant.
#pragma once
#include <string>
#include <string_view>

namespace korvel::utils {

std::string quoted(std::string_view text);

}  // namespace korvel::utils
