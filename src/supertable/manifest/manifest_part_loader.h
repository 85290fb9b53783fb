// ManifestPartLoader: turns a part reference of one manifest list document into a
// decoded ManifestPart. It fetches the part object, checks its BLAKE3 digest against
// the list before decoding, and decodes it under a shared budget for inline open-blob
// payloads. It keeps no part: holding each part at most once is the job of the
// snapshot's part cells. Built once per list and shared by every snapshot derived
// from that list; safe for concurrent use.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "supertable/manifest/legacy_names.h"
#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/manifest_load_error.h"
#include "supertable/manifest/part/manifest_part.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::manifest {

using part::ManifestPart;
using part::PartForm;
using part::PartId;

// Bytes of inline open-blob payloads one loader keeps, over all parts it decodes.
inline constexpr uint64_t kPartBlobBudget = 536870912;

class ManifestPartLoader {
 public:
  // Keeps the part references of `list` (a later entry with the same part id wins).
  ManifestPartLoader(std::shared_ptr<storage::StorageProvider> storage, const list::Manifest& list, bool routing_form,
                     LegacyNames legacy_names);
  ManifestPartLoader(const ManifestPartLoader&) = delete;
  ManifestPartLoader& operator=(const ManifestPartLoader&) = delete;

  // Fetches, verifies and decodes one part. The routing form falls back to the full
  // form for a part stored without one. Every call fetches anew.
  Result<std::shared_ptr<const ManifestPart>, ManifestLoadError> load_with_form(const PartId& id, PartForm form) const;

  // The form lazily loaded parts are requested in.
  bool routing_form() const { return routing_form_; }
  const std::shared_ptr<storage::StorageProvider>& storage() const { return storage_; }
  // Bytes of open-blob payloads this loader may still keep.
  uint64_t blob_budget_left() const { return blob_budget_->load(); }

 private:
  struct Ref {
    std::string uri;
    part::ContentHash content_hash;
    std::optional<list::RoutingRef> routing;
  };
  std::shared_ptr<storage::StorageProvider> storage_;
  std::map<PartId, Ref> part_refs_;
  std::shared_ptr<BlobBudget> blob_budget_;
  // Kept for name-keyed parts; current parts key columns by field id and decode
  // without it.
  std::shared_ptr<const LegacyNames> legacy_names_;
  bool routing_form_;
};

// Checks `bytes` against `expected` and decodes them.
Result<ManifestPart, ManifestLoadError> verify_and_decode_part(std::span<const uint8_t> bytes,
                                                               const part::ContentHash& expected, BlobBudget& budget,
                                                               const LegacyNames* legacy);

}  // namespace korvel::supertable::manifest
