/*
 * Runs nlohmann's parser with a callback that watches keys as they arrive, because the finished
 * document no longer shows a repeat.
 */
#include "utils/json_strict.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace korvel::utils {

Result<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text) {
  using json = nlohmann::json;
  // One key set per object still open, innermost last, so a key may recur at another level:
  // `{"a":{"a":1}}` passes.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  bool has_duplicate = false;
  json::parser_callback_t cb = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            !has_duplicate) {
          has_duplicate = true;
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // True keeps the parsed element; false would drop it from the result.
    return true;
  };
  json out;
  try {
    out = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  // Checked after the parse, so a syntax error anywhere outranks a repeated key; the first repeat
  // is the one named.
  if (has_duplicate) return unexpected(fmt::format("duplicate field `{}`", duplicate));
  return out;
}

}  // namespace korvel::utils
