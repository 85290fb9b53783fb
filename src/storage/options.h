// Storage options of a connection (option name -> value text) and their application
// to a cloud client's configuration builder. Names are matched exactly; a name the
// client's configuration parser does not accept fails with Permanent for the catalog's uri.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "storage/storage_error.h"
#include "utils/result.h"

namespace korvel::storage {

using StorageOptions = std::map<std::string, std::string>;

namespace options {

// The Permanent error of an option name a client's parser refused.
StorageError invalid_option(std::string_view uri, std::string_view name, std::string_view reason);

// Sets every option on a client's configuration builder (anything whose
// `set(name, value)` gives Result<void, std::string>) in the map's order; the first
// name it refuses ends it with Permanent { uri, "invalid storage option '{name}': {reason}" }.
template <class Builder>
Result<void, StorageError> apply(Builder& builder, const StorageOptions& options, std::string_view uri) {
  for (const auto& [name, value] : options) {
    auto r = builder.set(name, value);
    if (!r) return unexpected(invalid_option(uri, name, r.error()));
  }
  return {};
}

// Applies the options, then builds the client; a client that cannot be built is
// Permanent { uri, the builder's reason }.
template <class Builder>
auto build_client(Builder& builder, const StorageOptions& options, std::string_view uri)
    -> Result<typename decltype(builder.build())::value_type, StorageError> {
  KORVEL_TRY(apply(builder, options, uri));
  auto client = builder.build();
  if (!client) return unexpected(StorageError::permanent(std::string(uri), client.error()));
  return std::move(*client);
}

}  // namespace options
}  // namespace korvel::storage
