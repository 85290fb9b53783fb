// Publishing a snapshot: create-only uploads of its new parts and its list document,
// then the conditional replacement of the commit pointer. The pointer is written only
// after every upload succeeded, so a published pointer never names a missing object.
#include <algorithm>
#include <fmt/format.h>

#include "runtime_bridge.h"
#include "storage/storage_provider.h"
#include "supertable/manifest/list/list_codec.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/superseded/upload_registry.h"

namespace korvel::supertable::manifest {

namespace {
using error::CommitError;

struct UploadFault {
  std::string message;
  static UploadFault invariant(std::string_view m) { return {"invariant: " + std::string(m)}; }
};

CommitError storage_failure(const storage::StorageError& e) { return CommitError::storage(to_lower(e)); }

// True when the commit pointer can be read and names exactly `expected`.
bool pointer_names(storage::StorageProvider& storage, const PointerFile& expected) {
  auto got = read_pointer(storage);
  return got && *got && (*got)->pointer == expected;
}
}  // namespace

Result<void, CommitError> ManifestSnapshot::write(storage::StorageProvider& storage,
                                                  const std::optional<std::string>& expected_etag,
                                                  const std::vector<std::string>& part_encodings,
                                                  const std::vector<AlongsideWrite>& alongside) const {
  if (!manifest_) return {};
  auto json = list::encode(*manifest_);
  if (!json) return unexpected(CommitError::make(CommitError::Kind::ManifestEncode, json.error().to_string()));
  const std::string list_key = manifest_list_key(manifest_->manifest_id);
  const part::ContentHash list_hash = part::ContentHash::of(*json);

  std::optional<storage::StorageError> list_result;
  // New parts are unreferenced until the pointer swap below: registered for that long.
  // A part's two forms are often the same bytes, hence the same key: each key is
  // written once.
  std::vector<std::string> part_keys;
  std::vector<const std::string*> parts;
  for (const auto& bytes : part_encodings) {
    std::string key = manifest_part_key(part::ContentHash::of(bytes));
    if (std::find(part_keys.begin(), part_keys.end(), key) != part_keys.end()) continue;
    part_keys.push_back(std::move(key));
    parts.push_back(&bytes);
  }
  std::vector<std::optional<storage::StorageError>> part_results(parts.size());
  std::vector<std::optional<CommitError>> alongside_results(alongside.size());
  auto& registry = superseded::UploadRegistry::instance();
  for (const auto& k : part_keys) registry.add(storage, k);
  struct ReleaseParts {
    superseded::UploadRegistry& r;
    storage::StorageProvider& s;
    const std::vector<std::string>& keys;
    ~ReleaseParts() {
      for (const auto& k : keys) r.release(s, k);
    }
  } release_parts{registry, storage, part_keys};
  auto put_list = [&] {
    auto r = storage.put_atomic(list_key, Bytes::copy_of(*json));
    if (!r) list_result = std::move(r).error();
  };
  {
    runtime_bridge::TaskGroup<UploadFault> group(kManifestPartFetchConcurrency + 1 + alongside.size());
    for (size_t i = 0; i < alongside.size(); ++i) {
      group.spawn([&, i](std::stop_token) -> Result<void, UploadFault> {
        if (auto r = alongside[i](); !r) alongside_results[i] = std::move(r).error();
        return {};
      });
    }
    if (alongside.empty()) {
      group.spawn([&](std::stop_token) -> Result<void, UploadFault> {
        put_list();
        return {};
      });
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      group.spawn([&, i](std::stop_token) -> Result<void, UploadFault> {
        const std::string& bytes = *parts[i];
        const std::string& key = part_keys[i];
        auto r = storage.put_atomic(key, Bytes::copy_of(bytes));
        // The key is the digest: an existing object already holds these bytes. It is
        // rewritten so a reclaim judging by age sees it in use again.
        if (!r && r.error().is(storage::StorageError::Kind::PreconditionFailed)) {
          auto touched = storage.put_overwrite(key, Bytes::copy_of(bytes));
          if (!touched) part_results[i] = std::move(touched).error();
        } else if (!r) {
          part_results[i] = std::move(r).error();
        }
        return {};
      });
    }
    if (auto j = group.join(); !j)
      return unexpected(CommitError::make(CommitError::Kind::ManifestEncode, j.error().message));
  }
  if (!alongside.empty()) {
    // The list document is the one object a retry on the same base cannot write again
    // (create-only, named by the version): it waits until everything else is written,
    // so a failed write leaves nothing in the retry's way.
    for (auto& r : alongside_results)
      if (r) return unexpected(std::move(*r));
    for (const auto& r : part_results)
      if (r) return unexpected(storage_failure(*r));
    put_list();
  }
  if (list_result) {
    if (list_result->is(storage::StorageError::Kind::PreconditionFailed))
      return unexpected(CommitError::make(CommitError::Kind::RetriesExhausted));
    return unexpected(storage_failure(*list_result));
  }
  for (const auto& r : part_results)
    if (r) return unexpected(storage_failure(*r));

  const PointerFile pointer{list_.manifest_id, list_key, list_hash};
  Bytes text = Bytes::copy_of(pointer.render());
  auto put = expected_etag ? storage.put_if_match(kPointerKey, std::move(text), std::string_view(*expected_etag))
                           : storage.put_atomic(kPointerKey, std::move(text));
  if (!put) {
    // The reply may have been lost after the write landed (a time-out, or a re-issued
    // request refused by its own precondition). The list document is ours alone
    // (create-only, named by id, its hash in the pointer), so a pointer naming exactly
    // it means this write took effect.
    if (pointer_names(storage, pointer)) return {};
    if (put.error().is(storage::StorageError::Kind::PreconditionFailed))
      return unexpected(CommitError::make(CommitError::Kind::RetriesExhausted));
    return unexpected(storage_failure(put.error()));
  }
  return {};
}

}  // namespace korvel::supertable::manifest
