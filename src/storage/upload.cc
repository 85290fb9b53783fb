/*
 * Writes a buffer either as one create-only put or as a multipart upload, chosen by size. The
 * multipart path slices the buffer, collects pending parts and hands each full group to the flush,
 * which must succeed before the next group is prepared; completion comes last. The
 * content-addressed entry point adds a second, replacing write when the key is already taken.
 */
#include "storage/upload.h"

#include "runtime_bridge.h"

namespace korvel::storage {

// 8 threads give 4; 0 and 1 give 1, so a wave holds at least one part.
size_t multipart_group_size(size_t n) { return n / 2 > 0 ? n / 2 : 1; }

size_t multipart_group_size() { return multipart_group_size(runtime_bridge::available_parallelism().value_or(0)); }

Result<void, storage::StorageError> put_bytes_multipart_or_atomic(
    const std::shared_ptr<storage::StorageProvider>& storage, std::string_view key, const Bytes& bytes,
    uint64_t threshold, const MultipartShape& shape) {
  // A buffer of exactly threshold bytes goes multipart and so replaces an existing object.
  if (bytes.size() < threshold) {
    KORVEL_TRY(storage->put_atomic(key, bytes));
    return {};
  }
  return put_superfile_multipart(storage, key, bytes, shape);
}

Result<void, storage::StorageError> put_content_addressed_bytes(
    const std::shared_ptr<storage::StorageProvider>& storage, std::string_view key, const Bytes& bytes,
    uint64_t threshold) {
  auto r = put_bytes_multipart_or_atomic(storage, key, bytes, threshold);
  // Success and other failures pass straight through; only a taken key leads to the second write.
  if (r || !r.error().is(StorageError::Kind::PreconditionFailed)) return r;
  if (bytes.size() < threshold) return storage->put_overwrite(key, bytes);
  return put_superfile_multipart(storage, key, bytes);
}

Result<void, storage::StorageError> flush_superfile_multipart_parts(std::string_view key,
                                                                    storage::MultipartUpload& upload,
                                                                    std::vector<storage::PendingPart>& in_flight) {
  if (in_flight.empty()) return {};
  std::vector<storage::PendingPart> wave;
  // Emptying the caller's list first means a failed wave leaves no parts behind to be run twice;
  // the reserve restores room for the next one.
  wave.swap(in_flight);
  in_flight.reserve(wave.capacity());
  std::function<Result<void, storage::ClientError>(size_t)> run = [&](size_t i) { return wave[i](); };
  std::function<storage::ClientError(std::string_view)> invariant = [](std::string_view what) {
    return storage::ClientError{storage::ClientError::Kind::TaskFailure, std::string(what)};
  };
  auto r = runtime_bridge::bounded_fan_out(wave.size(), wave.size(), run, invariant);
  if (!r) {
    (void)upload.abort();
    // Built directly instead of through translate, so even a Generic part failure is Permanent
    // here.
    return unexpected(storage::StorageError::permanent(std::string(key), r.error().to_string()));
  }
  return {};
}

Result<void, storage::StorageError> put_superfile_multipart(
    const std::shared_ptr<storage::StorageProvider>& storage, std::string_view key, const Bytes& bytes,
    const MultipartShape& shape) {
  // If starting fails there is no upload to abort, and the provider's own error is returned.
  KORVEL_TRY_ASSIGN(std::unique_ptr<storage::MultipartUpload> upload, storage->put_multipart(key));
  const size_t group = shape.group_size ? shape.group_size : multipart_group_size();
  // The fallback also keeps the loop moving: a part size of 0 would never advance offset.
  const uint64_t part = shape.part_size ? shape.part_size : kMultipartPartSize;
  std::vector<storage::PendingPart> in_flight;
  in_flight.reserve(group);
  const uint64_t len = bytes.size();
  for (uint64_t offset = 0; offset < len;) {
    const uint64_t end = std::min(len, offset + part);
    // 20 MiB in 8 MiB parts gives 8, 8 and 4; the last part may be short.
    in_flight.push_back(upload->put_part(bytes.slice(offset, end - offset)));
    offset = end;
    // The flush has already aborted the upload when it fails, so returning at once is enough.
    if (in_flight.size() >= group) KORVEL_TRY(flush_superfile_multipart_parts(key, *upload, in_flight));
  }
  // Sends the incomplete last group; it does nothing when the part count is a multiple of the
  // group size.
  KORVEL_TRY(flush_superfile_multipart_parts(key, *upload, in_flight));
  auto done = upload->complete();
  if (!done) {
    (void)upload->abort();
    return unexpected(storage::StorageError::permanent(std::string(key), done.error().to_string()));
  }
  return {};
}

}  // namespace korvel::storage
