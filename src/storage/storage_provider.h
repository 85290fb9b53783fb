// StorageProvider: the one object-storage interface. Every persistent object is read
// and written through it, and processes sharing a catalog coordinate only through its
// conditional writes (put_atomic, put_if_match). Keys are '/'-separated text relative
// to the provider's own root; no provider exposes its root. Calls are ordinary blocking
// functions, safe to make from any number of threads at once on one shared provider.
//
// Contracts every implementation keeps (the conformance suite checks them):
// - a missing object is NotFound for head/get/get_range/tail/get_if_none_match;
// - put_atomic and put_if_match without an etag are create-only: an existing object
//   gives PreconditionFailed and stays untouched; of concurrent ones exactly one wins;
// - put_if_match with an etag replaces the object only while its current etag equals
//   the expected one, byte for byte; a lost race is PreconditionFailed; never re-issued;
// - get_range(key, s, e) with e <= s is empty bytes and makes no request;
// - a failed write leaves the previous object in place; a failed listing returns no
//   partial list; delete of a missing object succeeds;
// - a listing prefix selects whole segments ("a/b" lists "a/b/x", never "a/bc").
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/object_meta.h"
#include "storage/object_store.h"
#include "storage/storage_error.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::runtime_metrics::io {
class UsageMeter;
}

namespace korvel::storage {

// A whole object: its bytes and the metadata of the same read.
struct ObjectBytes {
  Bytes bytes;
  ObjectMeta meta;
};

// The last bytes of an object and the object's total size.
struct TailBytes {
  Bytes bytes;
  uint64_t size = 0;
};

// An object-store client whose requests are metered into the provider's meter, and
// the location of one key in it.
struct ObjectStoreHandle {
  std::shared_ptr<ObjectStore> store;
  std::string location;
};

class StorageProvider {
 public:
  virtual ~StorageProvider() = default;

  // The provider's debug form.
  virtual std::string debug_string() const = 0;

  // Metadata of an existing object.
  virtual Result<ObjectMeta, StorageError> head(std::string_view key) = 0;
  // The whole object.
  virtual Result<ObjectBytes, StorageError> get(std::string_view key) = 0;
  // None ("not modified") when the current etag equals `etag` byte for byte, else the
  // whole object. Default: a full get, then the comparison.
  virtual Result<std::optional<ObjectBytes>, StorageError> get_if_none_match(std::string_view key,
                                                                           std::string_view etag);
  // The bytes [start, end) of the object.
  virtual Result<Bytes, StorageError> get_range(std::string_view key, uint64_t start,
                                                uint64_t end) = 0;
  // The last min(n, size) bytes and the total size. Default: head, then get_range.
  virtual Result<TailBytes, StorageError> tail(std::string_view key, uint64_t n);
  // Create-only write; returns the new object's etag when known.
  virtual Result<std::optional<std::string>, StorageError> put_atomic(std::string_view key,
                                                                      Bytes body) = 0;
  // Creates or replaces the object.
  virtual Result<void, StorageError> put_overwrite(std::string_view key, Bytes body) = 0;
  // Creates or replaces the object with the whole local file `file`, durable as a put,
  // when the store can take the file itself (a store on the same local file system
  // links it in), so its bytes are not written a second time; false when it cannot, and
  // the caller writes the bytes. The file must never change afterwards. Default: false.
  virtual Result<bool, StorageError> adopt_local_file(std::string_view key, const std::filesystem::path& file);
  // Compare-and-swap on the etag; without an expected etag exactly a create-only write.
  virtual Result<std::optional<std::string>, StorageError> put_if_match(
      std::string_view key, Bytes body, std::optional<std::string_view> expected) = 0;
  // Starts a multipart upload (metered); completing it replaces any existing object.
  virtual Result<std::unique_ptr<MultipartUpload>, StorageError> put_multipart(
      std::string_view key) = 0;
  // Removes the object; a missing object is success.
  virtual Result<void, StorageError> delete_object(std::string_view key) = 0;
  // Every object below the prefix, recursively, keys relative to the provider's root,
  // in the store's order. Never lists the provider's own bookkeeping files.
  virtual Result<std::vector<std::pair<std::string, ObjectMeta>>, StorageError>
  list_with_prefix_metadata(std::string_view prefix) = 0;
  // The keys of list_with_prefix_metadata in the same order. Default: built on it.
  virtual Result<std::vector<std::string>, StorageError> list_with_prefix(std::string_view prefix);
  // A metered client and the key's location in it; none for an invalid key.
  virtual std::optional<ObjectStoreHandle> object_store_handle(std::string_view key) const = 0;
  // The provider's meter (a new shared reference, never a copy).
  virtual std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const = 0;
  // The local file holding the object, for a local directory backend. Default: none.
  virtual std::optional<std::filesystem::path> local_path(std::string_view key) const;
};

// Turns a location listed by a store under `provider_prefix` into a key. A location
// outside the prefix cannot come from a correct store; it is reported as Permanent
// ("listed object remains under provider prefix") rather than trusted.
Result<std::string, StorageError> logical_list_key(std::string_view provider_prefix,
                                                   std::string_view location);

}  // namespace korvel::storage
