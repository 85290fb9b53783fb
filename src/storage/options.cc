/*
 * Formats the permanent error for a refused storage option from its name and the parser's reason.
 */
#include "storage/options.h"

#include <fmt/format.h>

namespace korvel::storage::options {

StorageError invalid_option(std::string_view uri, std::string_view name, std::string_view reason) {
  return StorageError::permanent(std::string(uri), fmt::format("invalid storage option '{}': {}", name, reason));
}

}  // namespace korvel::storage::options
