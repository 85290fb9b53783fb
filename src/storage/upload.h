// Upload of one in-memory buffer under one key. Below the caller's threshold it is one
// create-only put (an existing object gives PreconditionFailed); at or above it, a
// multipart upload of 8 MiB parts sent in waves of G = max(1, floor(N / 2)) parts (N
// the hardware threads available to the process), then completed; a failed part or
// completion aborts the upload and is reported as Permanent naming the key. Parts are
// slices of the caller's buffer, never copies. The upload itself counts nothing: the
// provider and its multipart wrapper meter the requests.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "storage/storage_provider.h"

namespace korvel::storage {

// Part size of multipart uploads: 8 MiB.
inline constexpr uint64_t kMultipartPartSize = 8ull * 1024 * 1024;

// max(1, floor(n / 2)); n = 0 means the platform cannot tell, giving 1.
size_t multipart_group_size(size_t hardware_threads);
// The group size for this process (affinity mask included).
size_t multipart_group_size();

// The shape of a multipart upload; the defaults are the production values, tests
// shrink them.
struct MultipartShape {
  uint64_t part_size = kMultipartPartSize;
  size_t group_size = 0;  // 0: multipart_group_size()
};

// One create-only put below `threshold`, else put_superfile_multipart.
Result<void, storage::StorageError> put_bytes_multipart_or_atomic(
    const std::shared_ptr<storage::StorageProvider>& storage, std::string_view key, const Bytes& bytes,
    uint64_t threshold, const MultipartShape& shape = {});

// Stores a content-addressed object (its key derives from its bytes). When the key is
// taken, the same bytes are written again: the object's modification time then shows
// it is in use, so a deferred reclaim or a sweep that judges by age leaves it alone
// between this reuse and the commit that names it.
Result<void, storage::StorageError> put_content_addressed_bytes(
    const std::shared_ptr<storage::StorageProvider>& storage, std::string_view key, const Bytes& bytes,
    uint64_t threshold);

// The multipart half: start, parts in waves, complete (abort on failure). Replaces an
// existing object.
Result<void, storage::StorageError> put_superfile_multipart(
    const std::shared_ptr<storage::StorageProvider>& storage, std::string_view key, const Bytes& bytes,
    const MultipartShape& shape = {});

// Runs every pending part of `in_flight` concurrently and waits for all of them; leaves
// the list empty. On the first failure the rest of the wave is not started, the upload
// is aborted (its outcome ignored) and the result is Permanent(key, the part's error).
Result<void, storage::StorageError> flush_superfile_multipart_parts(std::string_view key,
                                                                    storage::MultipartUpload& upload,
                                                                    std::vector<storage::PendingPart>& in_flight);

}  // namespace korvel::storage
