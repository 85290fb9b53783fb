// The commit pointer `_supertable/current`: the one mutable object of a table, naming
// the current manifest list document. Three lines of UTF-8 text,
//   manifest_id=<decimal>\nmanifest_uri=<list key>\ncontent_hash=blake3:<64 hex>\n
// replaced only by a conditional write on its etag. The etag travels beside the parsed
// pointer, never inside it. Everything here is stateless.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "supertable/table_error.h"
#include "supertable/manifest/manifest_load_error.h"
#include "supertable/manifest/part/content_hash.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::manifest {

class ManifestSnapshot;

inline constexpr std::string_view kPointerKey = "_supertable/current";

struct PointerFile {
  uint64_t manifest_id = 0;
  std::string manifest_uri;        // list document key, relative to the table's storage
  part::ContentHash content_hash;  // BLAKE3 of the list document's bytes

  // Parses the pointer text; every failure is PointerParse.
  static Result<PointerFile, ManifestLoadError> from_bytes(std::span<const uint8_t> bytes);
  // The pointer text.
  std::string render() const;
  bool operator==(const PointerFile&) const = default;
};

// The pointer with the etag its read reported (absent when the provider gave none).
struct PointerRead {
  PointerFile pointer;
  std::optional<std::string> etag;
};

// The current pointer, or none when the table has no committed state.
Result<std::optional<PointerRead>, ManifestLoadError> read_pointer(storage::StorageProvider& storage);

// The pointer etag a commit of a descendant of `snapshot` must be conditional on,
// provided the pointer still names the list `snapshot` was loaded from; none for a
// snapshot never committed. A pointer moved on is RetriesExhausted; a storage failure
// stays a storage failure.
Result<std::optional<std::string>, error::CommitError> get_current_manifest_etag(storage::StorageProvider& storage,
                                                                              const ManifestSnapshot& snapshot);

}  // namespace korvel::supertable::manifest
