// WalStore: the write-ahead store of one table, built over the table's storage
// provider. This file holds its tombstone-sidecar operations: reading a sidecar with
// its etag and writing one by compare-and-set on that etag. Correctness across writers
// and processes rests on the caller passing the etag of its read to its write, and no
// etag when the read found no sidecar.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_error.h"
#include "supertable/manifest/uuid.h"
#include "supertable/wal/tombstones_codec.h"
#include "utils/result.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::wal {

// "superfiles/<superfile_id>.tombstones".
std::string sidecar_key(const manifest::SuperfileId& id);

class WalStoreError {
 public:
  enum class Kind {
    CasFailed,     // the compare-and-set lost: another writer changed the object first
    Storage,       // any other storage failure
    SidecarCodec,  // the object is not a valid sidecar, or cannot be encoded
    MissingEtag,   // an existing object came without the etag a conditional write needs
  };
  static WalStoreError cas_failed(std::string key) { return {Kind::CasFailed, std::move(key), {}}; }
  static WalStoreError storage(std::string key, storage::StorageError e) {
    WalStoreError w{Kind::Storage, std::move(key), {}};
    w.storage_ = std::move(e);
    return w;
  }
  static WalStoreError codec(std::string key, SidecarCodecError e) {
    WalStoreError w{Kind::SidecarCodec, std::move(key), {}};
    w.codec_ = std::move(e);
    return w;
  }
  static WalStoreError missing_etag(std::string key) { return {Kind::MissingEtag, std::move(key), {}}; }

  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }
  const std::optional<storage::StorageError>& storage_error() const { return storage_; }
  const std::optional<SidecarCodecError>& codec_error() const { return codec_; }
  std::string to_string() const;

 private:
  WalStoreError(Kind k, std::string key, std::string) : kind_(k), key_(std::move(key)) {}
  Kind kind_;
  std::string key_;
  std::optional<storage::StorageError> storage_;
  std::optional<SidecarCodecError> codec_;
};

// A sidecar as read, with the etag to pass to the next write of it.
struct SidecarWithEtag {
  TombstonesSidecar sidecar;
  std::string etag;  // never empty
};

class WalStore {
 public:
  explicit WalStore(std::shared_ptr<storage::StorageProvider> storage) : storage_(std::move(storage)) {}

  // None when the superfile has no sidecar object (no deleted rows, no seal).
  Result<std::optional<SidecarWithEtag>, WalStoreError> get_tombstones(const manifest::SuperfileId& id) const;
  // Replaces the sidecar if its etag is still `expected_etag`; with no (or an empty)
  // etag creates it only if none exists. Returns the new etag (empty when the provider
  // reported none).
  Result<std::string, WalStoreError> put_tombstones(const manifest::SuperfileId& id, const TombstonesSidecar& sidecar,
                                                    std::optional<std::string_view> expected_etag) const;

  const std::shared_ptr<storage::StorageProvider>& storage() const { return storage_; }

 private:
  std::shared_ptr<storage::StorageProvider> storage_;
};

}  // namespace korvel::supertable::wal
