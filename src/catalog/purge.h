// Deleting one table's storage: every object below the table's location, and nothing
// else. The location comes from a catalog document, so it is checked first; a listed
// key outside the location (which no correct store returns) stops the purge before any
// delete. Deletes run at most `concurrency` at a time; the first failure ends the purge.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "storage/storage_provider.h"
#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::catalog {

Result<void, KorvelError> purge_location(storage::StorageProvider& catalog_provider, std::string_view table,
                                         std::string_view location, size_t concurrency);

// After a purge on a local catalog: removes the directories left empty below `root` /
// `location`, and the location's own directory when empty. Never removes a file and
// never follows a symbolic link; failures are ignored (the directories hold nothing).
void remove_empty_directories(const std::filesystem::path& root, std::string_view location);

}  // namespace korvel::catalog
