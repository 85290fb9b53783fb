// Parsing JSON documents whose objects must not repeat a key. nlohmann-json keeps the
// last value of a repeated key silently; stored records where a repeat means damage or
// tampering are read through this parser instead.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "utils/result.h"

namespace korvel::utils {

// Parses one JSON document (whitespace around it allowed). A key given twice in one
// object fails with "duplicate field `{key}`"; a syntax error gives the parser's text.
Result<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text);

}  // namespace korvel::utils
