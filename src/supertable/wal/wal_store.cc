#include "supertable/wal/wal_store.h"

#include <fmt/format.h>

#include "storage/storage_provider.h"

namespace korvel::supertable::wal {

std::string sidecar_key(const manifest::SuperfileId& id) {
  return fmt::format("{}/{}.{}", "superfiles", id.to_string(), "tombstones");
}

std::string WalStoreError::to_string() const {
  switch (kind_) {
    case Kind::CasFailed: return fmt::format("CAS failed for {}: storage etag has advanced past expected", key_);
    case Kind::Storage: return fmt::format("storage error at {}: {}", key_, storage_ ? storage_->to_string() : "");
    case Kind::SidecarCodec: return fmt::format("sidecar codec error at {}: {}", key_, codec_ ? codec_->to_string() : "");
    case Kind::MissingEtag:
      return fmt::format("storage error at {}: the provider reported no etag, so the sidecar cannot be changed safely",
                         key_);
  }
  return "invariant: unknown wal store error";
}

Result<std::optional<SidecarWithEtag>, WalStoreError> WalStore::get_tombstones(const manifest::SuperfileId& id) const {
  const std::string key = sidecar_key(id);
  auto got = storage_->get(key);
  if (!got) {
    if (got.error().is(storage::StorageError::Kind::NotFound)) return std::optional<SidecarWithEtag>{};
    return unexpected(WalStoreError::storage(key, std::move(got).error()));
  }
  auto decoded = decode_sidecar(got->bytes.span());
  if (!decoded) return unexpected(WalStoreError::codec(key, std::move(decoded).error()));
  // Without an etag the next write could only be a create, which an existing object
  // always refuses: the caller would spin on a write that can never land.
  if (!got->meta.etag || got->meta.etag->empty()) return unexpected(WalStoreError::missing_etag(key));
  return std::optional<SidecarWithEtag>(SidecarWithEtag{std::move(*decoded), std::move(*got->meta.etag)});
}

Result<std::string, WalStoreError> WalStore::put_tombstones(const manifest::SuperfileId& id,
                                                            const TombstonesSidecar& sidecar,
                                                            std::optional<std::string_view> expected_etag) const {
  const std::string key = sidecar_key(id);
  auto bytes = encode_sidecar(sidecar);
  if (!bytes) return unexpected(WalStoreError::codec(key, std::move(bytes).error()));
  std::optional<std::string_view> expected;
  if (expected_etag && !expected_etag->empty()) expected = expected_etag;
  auto put = storage_->put_if_match(key, Bytes::from_vector(std::move(*bytes)), expected);
  if (!put) {
    if (put.error().is(storage::StorageError::Kind::PreconditionFailed))
      return unexpected(WalStoreError::cas_failed(key));
    return unexpected(WalStoreError::storage(key, std::move(put).error()));
  }
  return put->value_or(std::string());
}

}  // namespace korvel::supertable::wal
