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

// After a purge on a local catalog: removes what local storage keeps below `root` /
// `location` besides objects, which no listing shows and so no purge deletes: the lock
// files of conditional writes and the staging files of writes that never finished;
// then the directories left empty, the location's own included. Removes no other file
// and never follows a symbolic link; failures are ignored (what is left is no object).
void remove_local_remains(const std::filesystem::path& root, std::string_view location);

}  // namespace korvel::catalog
