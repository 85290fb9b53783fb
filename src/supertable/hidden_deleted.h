// The deleted-id list of the hidden vector index: the stable row ids (signed 128-bit)
// of user rows that were deleted, kept inline in the manifest list document as one
// small blob so every snapshot carries the deletions committed with it. Tombstone
// sidecars only cover user superfiles; this list is how hidden-index hits of deleted
// rows are left out. Format in hidden_deleted.md.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest {
class ManifestSnapshot;
}

namespace korvel::supertable::hidden_deleted {

class HiddenDeletedError {
 public:
  enum class Kind { Truncated, BadMagic, UnsupportedVersion, NotStrictlyAscending };
  static HiddenDeletedError make(Kind k, uint8_t version = 0) { return HiddenDeletedError(k, version); }
  Kind kind() const { return kind_; }
  // UnsupportedVersion: the version byte read.
  uint8_t version() const { return version_; }
  std::string to_string() const;

 private:
  HiddenDeletedError(Kind k, uint8_t v) : kind_(k), version_(v) {}
  Kind kind_;
  uint8_t version_;
};

// The blob of `ids` (any order, repeats allowed): sorted ascending, each id once.
std::vector<uint8_t> encode_deleted_ids(std::span<const StableId> ids);
// Decodes a blob into the ascending id list.
Result<std::shared_ptr<const std::vector<StableId>>, HiddenDeletedError> decode_deleted_ids(
    std::span<const uint8_t> blob);
// The deleted ids committed with `snapshot`; empty when it has no list document or the
// list carries no blob.
Result<std::shared_ptr<const std::vector<StableId>>, HiddenDeletedError> deleted_user_ids(
    const manifest::ManifestSnapshot& snapshot);

}  // namespace korvel::supertable::hidden_deleted
