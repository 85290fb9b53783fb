// Storage options of a connection (option name -> value text) and their application
// to the S3 client's configuration builder. Names are matched exactly; a name the S3
// configuration parser does not accept fails with Permanent for the catalog's uri.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "storage/storage_error.h"
#include "utils/result.h"

namespace korvel::storage {

using StorageOptions = std::map<std::string, std::string>;

namespace s3 {
class S3Config;
}

namespace options {

// Sets every option on the builder in the map's order; the first name that is not an
// S3 key ends it with Permanent { uri, "invalid storage option '{name}': {reason}" }.
Result<void, StorageError> apply(s3::S3Config& builder, const StorageOptions& options, std::string_view uri);

// The Permanent error of an option name a client's parser refused.
StorageError invalid_option(std::string_view uri, std::string_view name, std::string_view reason);

}  // namespace options
}  // namespace korvel::storage
