// ObjectStore: the raw object-store client a provider wraps (the local-file backend
// here; the S3, GCS and Azure HTTP clients later). It speaks in locations (the full
// object path inside the store) and reports ClientErrors; the provider above it parses
// keys, maps errors with `translate`, applies the retry rule and meters. Every
// operation is an ordinary blocking call; implementations are shared across threads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/object_meta.h"
#include "storage/storage_error.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::storage {

// One listed object: its location in the store and its metadata.
struct ListEntry {
  std::string location;
  ObjectMeta meta;
};

// A whole or ranged read: the bytes, the metadata of the same response and the byte
// range [first, second) of the object that the bytes cover.
struct GetResult {
  Bytes bytes;
  ObjectMeta meta;
  std::pair<uint64_t, uint64_t> range{0, 0};
};

enum class PutMode {
  Create,     // only when no object exists (AlreadyExists otherwise)
  Overwrite,  // create or replace
};

struct PutResult {
  std::optional<std::string> etag;  // the new object's etag, when the store reports one
};

// A part handed over to a multipart upload: its place in the object is fixed when it
// is handed over; nothing is sent until run() is called. run() is called at most once,
// from any thread.
using PendingPart = std::function<Result<void, ClientError>()>;

// One multipart upload of one location. Parts are ordered as they are handed over.
// Dropping an upload that was neither completed nor aborted abandons it (the local
// backend removes its staging file).
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  // Hands over the next part; returns the pending transfer of that part.
  virtual PendingPart put_part(Bytes payload) = 0;
  // Makes the object visible (replacing any existing one) once every part has run.
  virtual Result<PutResult, ClientError> complete() = 0;
  // Abandons the upload and releases what it holds.
  virtual Result<void, ClientError> abort() = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The client's debug form.
  virtual std::string debug_string() const = 0;
  // Metadata of an existing object.
  virtual Result<ObjectMeta, ClientError> head(std::string_view location) = 0;
  // The whole object.
  virtual Result<GetResult, ClientError> get(std::string_view location) = 0;
  // The bytes [start, end) of the object (fewer when the object ends first).
  virtual Result<GetResult, ClientError> get_range(std::string_view location, uint64_t start,
                                                   uint64_t end) = 0;
  // Several ranges of one object, one buffer per range in order.
  virtual Result<std::vector<Bytes>, ClientError> get_ranges(
      std::string_view location, const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
  virtual Result<PutResult, ClientError> put(std::string_view location, Bytes body, PutMode mode) = 0;
  virtual Result<std::unique_ptr<MultipartUpload>, ClientError> put_multipart(
      std::string_view location) = 0;
  // Removes the object; a missing object is success.
  virtual Result<void, ClientError> delete_object(std::string_view location) = 0;
  // Every object below the prefix (whole segments), recursively, in the store's order.
  virtual Result<std::vector<ListEntry>, ClientError> list(std::string_view prefix) = 0;
  // The listing above without the entries whose location sorts at or before `offset`.
  virtual Result<std::vector<ListEntry>, ClientError> list_with_offset(std::string_view prefix,
                                                                       std::string_view offset);
  // Server-side copy (replaces the target).
  virtual Result<void, ClientError> copy(std::string_view from, std::string_view to) = 0;
  // Copy, then delete the source.
  virtual Result<void, ClientError> rename(std::string_view from, std::string_view to);
};

}  // namespace korvel::storage
