// The centroid section the current manifest names, for a commit or stamping that is
// about to compose the next one: its stripped (routing-form) entries take their fp32
// centroids from it. The last fetched section is kept in the options' cache, so
// repeated commits and readers of one snapshot fetch it once.
#pragma once
#include <filesystem>
#include <memory>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/slow_vector_state/centroid_section.h"

namespace korvel::supertable::writer {

// None when the snapshot names no section, or when it cannot be fetched (a warning is
// logged and the cache keeps what it held): the caller then composes from resident
// fp32 centroids only. Never fails.
std::shared_ptr<const slow_vector_state::CentroidSection> previous_centroid_section(
    const options::SupertableOptions& options, storage::StorageProvider& provider,
    const manifest::ManifestSnapshot& snapshot, const std::filesystem::path& scratch_dir);

}  // namespace korvel::supertable::writer
