// WalStore: the write-ahead store of one table, built over the table's storage
// provider: the state documents and row payloads of deletes and updates under
// "wal/mutations", and the tombstone sidecars. Every write another process could race
// is conditional: a new document is created create-only, an existing one replaced only
// over the etag it was read with; a sidecar likewise. The store keeps no state, caches
// nothing and never retries; each operation is one storage call.
#pragma once
#include <chrono>
#include <memory>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_error.h"
#include "supertable/manifest/uuid.h"
#include "supertable/wal/state_doc.h"
#include "supertable/wal/tombstones_codec.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::wal {

// "superfiles/<superfile_id>.tombstones".
std::string sidecar_key(const manifest::SuperfileId& id);
// "wal/mutations/<id>.json" and "wal/mutations/<id>.arrow".
inline constexpr std::string_view kWalPrefix = "wal/mutations";
std::string state_key(const state_doc::WalId& id);
std::string arrow_key(const state_doc::WalId& id);

class WalStoreError;

// One listing of "wal/mutations": the state documents' ids, ascending as signed values,
// and the row payloads with their last-modified times, in listing order. An open lists
// once and hands it to recovery, the sweep and the orphan check.
struct WalListing {
  struct Payload {
    state_doc::WalId id;
    std::chrono::system_clock::time_point last_modified;
  };
  std::vector<state_doc::WalId> docs;
  std::vector<Payload> payloads;
};

class WalStoreError {
 public:
  enum class Kind {
    CasFailed,     // the compare-and-set lost: another writer changed the object first
    Storage,       // any other storage failure
    SidecarCodec,  // the object is not a valid sidecar, or cannot be encoded
    MissingEtag,   // an existing object came without the etag a conditional write needs
    AlreadyExists, // a create found a document under the id
    NotFound,      // a read found no document
    Json,          // the document does not parse
    ContentHashMismatch,  // a row payload does not digest to the recorded hash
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
  static WalStoreError already_exists(std::string key) { return {Kind::AlreadyExists, std::move(key), {}}; }
  static WalStoreError not_found(std::string key) { return {Kind::NotFound, std::move(key), {}}; }
  static WalStoreError json(std::string key, std::string text) { return {Kind::Json, std::move(key), std::move(text)}; }
  static WalStoreError hash_mismatch(std::string key, std::string expected, std::string got) {
    WalStoreError w{Kind::ContentHashMismatch, std::move(key), std::move(expected)};
    w.got_ = std::move(got);
    return w;
  }

  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }
  const std::optional<storage::StorageError>& storage_error() const { return storage_; }
  // Json: the reader's text; ContentHashMismatch: the expected digest.
  const std::string& text() const { return text_; }
  // ContentHashMismatch: the computed digest.
  const std::string& got() const { return got_; }
  // A lost compare-and-set, or a storage error of kind PreconditionFailed.
  bool is_conflict() const;
  std::string to_string() const;

 private:
  WalStoreError(Kind k, std::string key, std::string text) : kind_(k), key_(std::move(key)), text_(std::move(text)) {}
  Kind kind_;
  std::string key_;
  std::string text_;
  std::string got_;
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

  // ---- state documents and row payloads ----
  // Create-only; the new etag (empty when the provider gave none).
  Result<std::string, WalStoreError> create(const state_doc::WalStateDoc& doc) const;
  // The document and its etag.
  Result<std::pair<state_doc::WalStateDoc, std::string>, WalStoreError> read(const state_doc::WalId& id) const;
  // Replaces the document over `etag` (create-only when empty); the new etag.
  Result<std::string, WalStoreError> update_with_etag(const state_doc::WalId& id, const state_doc::WalStateDoc& doc,
                                                      std::string_view etag) const;
  Result<void, WalStoreError> delete_state(const state_doc::WalId& id) const;
  Result<void, WalStoreError> delete_arrow(const state_doc::WalId& id) const;
  // The ids of the state documents, ascending as signed values; other names skipped.
  Result<std::vector<state_doc::WalId>, WalStoreError> list_wal_ids() const;
  // The documents and the payloads, from one listing with metadata.
  Result<WalListing, WalStoreError> list_all() const;
  // Create-only; an existing payload counts as written and is left as it is.
  Result<void, WalStoreError> put_arrow(const state_doc::WalId& id, Bytes bytes) const;
  // The payload, checked against `expected_hash` (64 lower-case hex digits) when given.
  Result<Bytes, WalStoreError> get_arrow(const state_doc::WalId& id,
                                         const std::optional<std::string>& expected_hash) const;

  const std::shared_ptr<storage::StorageProvider>& storage() const { return storage_; }

 private:
  std::shared_ptr<storage::StorageProvider> storage_;
};

}  // namespace korvel::supertable::wal
