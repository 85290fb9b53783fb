// Deleting one table's storage: every object below the table's location, and nothing
// else. The location comes from a catalog document, so it is checked first; a listed
// key outside the location (which no correct store returns) stops the purge before any
// delete. Deletes run at most `concurrency` at a time; the first failure ends the purge.
#pragma once
#include <cstddef>
#include <string_view>

#include "storage/storage_provider.h"
#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::catalog {

Result<void, KorvelError> purge_location(storage::StorageProvider& catalog_provider, std::string_view table,
                                         std::string_view location, size_t concurrency);

}  // namespace korvel::catalog
