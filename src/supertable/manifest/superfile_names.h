// Names built from a superfile's locator (`uri`): its data object key inside the
// table's storage, and the disk cache's file names for its local copies, with the
// parsers that turn a name back into the locator (start-up scans of the cache,
// garbage collection of data objects). The identity (`superfile_id`) never names a
// data object or a cache file.
//
//   object key        data/seg-<uuid>.sf.parquet  or  data/<stem>-<uuid>.sf.parquet
//   whole copy        seg-<uuid>.sf.parquet
//   download          seg-<uuid>.sf.parquet.<counter>.tmp
//   holed copy        seg-<uuid>.sf.parquet.hole
// UUIDs are written hyphenated lower-case and read in any of the usual text forms.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "supertable/manifest/uuid.h"

namespace korvel::supertable::manifest {

// "data/seg-<uuid>.sf.parquet" without a stem, "data/<stem>-<uuid>.sf.parquet" with one.
std::string superfile_storage_path(const SuperfileUri& uri, const std::optional<std::string>& stem);
// The locator of either object-key form; none for any other key.
std::optional<SuperfileUri> uri_from_storage_path(std::string_view key);

// "seg-<uuid>.sf.parquet".
std::string cache_filename(const SuperfileUri& uri);
// "seg-<uuid>.sf.parquet.<counter>.tmp"; the caller takes `counter` from one atomic
// counter per disk store so concurrent downloads never share a file.
std::string cache_tmp_filename(const SuperfileUri& uri, uint64_t counter);
// "seg-<uuid>.sf.parquet.hole".
std::string cache_hole_filename(const SuperfileUri& uri);

std::optional<SuperfileUri> uri_from_cache_filename(std::string_view name);
// Accepts the counter form and the bare "<whole copy>.tmp".
std::optional<SuperfileUri> uri_from_cache_tmp_filename(std::string_view name);
std::optional<SuperfileUri> uri_from_cache_hole_filename(std::string_view name);

// The debug form "SuperfileUri(<uuid>)".
std::string debug_string(const SuperfileUri& uri);

}  // namespace korvel::supertable::manifest
