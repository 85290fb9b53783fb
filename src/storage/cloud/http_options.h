// The option handling the Azure and GCS configuration builders share: option values
// kept as text by canonical name until the client is built, the HTTP client option
// names (accepted bare or behind the store's own prefix) and their conversion into
// HttpSettings. A value that cannot be converted fails the build with a text naming it.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "storage/cloud/http_client.h"
#include "utils/result.h"

namespace korvel::storage::cloud {

// Canonical setting name -> value text.
using OptionValues = std::map<std::string, std::string>;
// Accepted option name -> canonical setting name.
using OptionNames = std::map<std::string_view, std::string_view>;

// Records one option: a name in `names`, or an HTTP client option, bare or behind
// `prefix`; the error text for any other name says it is not valid for `store`.
Result<void, std::string> set_option(OptionValues& values, const OptionNames& names, std::string_view prefix,
                                     std::string_view store, std::string_view name, std::string value);

// The value of a canonical setting; none when it was not set.
std::optional<std::string> option(const OptionValues& values, std::string_view key);
// A boolean setting; `dflt` when it was not set.
Result<bool, std::string> bool_option(const OptionValues& values, std::string_view key, bool dflt);

// Applies the HTTP client settings among `values` to `h`.
Result<void, std::string> apply_http_options(const OptionValues& values, HttpSettings& h);

}  // namespace korvel::storage::cloud
