#include "supertable/manifest/manifest_part_loader.h"

#include "storage/storage_provider.h"

namespace korvel::supertable::manifest {

ManifestPartLoader::ManifestPartLoader(std::shared_ptr<storage::StorageProvider> storage, const list::Manifest& list,
                                       bool routing_form, LegacyNames legacy_names)
    : storage_(std::move(storage)),
      blob_budget_(std::make_shared<BlobBudget>(kPartBlobBudget)),
      legacy_names_(std::make_shared<const LegacyNames>(std::move(legacy_names))),
      routing_form_(routing_form) {
  for (const auto& e : list.parts) part_refs_.insert_or_assign(e.part_id, Ref{e.uri, e.content_hash, e.routing});
}

Result<ManifestPart, ManifestLoadError> verify_and_decode_part(std::span<const uint8_t> bytes,
                                                               const part::ContentHash& expected, BlobBudget& budget,
                                                               const LegacyNames* legacy) {
  const auto actual = part::ContentHash::of(bytes);
  if (actual != expected) return unexpected(ManifestLoadError::content_hash_mismatch(expected.to_hex(), actual.to_hex()));
  auto decoded = part::decode_with_blob_budget(bytes, budget, legacy);
  if (!decoded) return unexpected(ManifestLoadError::parse(std::move(decoded).error()));
  return std::move(*decoded);
}

Result<std::shared_ptr<const ManifestPart>, ManifestLoadError> ManifestPartLoader::load_with_form(
    const PartId& id, PartForm form) const {
  auto it = part_refs_.find(id);
  if (it == part_refs_.end()) return unexpected(ManifestLoadError::part_not_in_list(id));
  const std::string* uri = &it->second.uri;
  const part::ContentHash* hash = &it->second.content_hash;
  if (form == PartForm::Routing && it->second.routing) {
    uri = &it->second.routing->uri;
    hash = &it->second.routing->content_hash;
  }
  auto got = storage_->get(*uri);
  if (!got) return unexpected(ManifestLoadError::storage(std::move(got).error()));
  KORVEL_TRY_ASSIGN(ManifestPart p, verify_and_decode_part(got->bytes.span(), *hash, *blob_budget_, nullptr));
  return std::make_shared<const ManifestPart>(std::move(p));
}

}  // namespace korvel::supertable::manifest
