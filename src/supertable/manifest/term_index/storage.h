// Storing and fetching term-index objects. Objects are named by their content:
// "term-index/<kind>-<64 hex of BLAKE3>.bin" with kind "root" or "slice"; a create-only
// put that finds the key taken counts as success (the same name means the same bytes).
// Fetches check the digest before anything decodes or caches the bytes. Every slice is
// stored before the root that names it.
//
// Blocking calls on the caller's thread (korvel-io for commits and queries).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/storage_provider.h"
#include "supertable/manifest/disk_cache.h"
#include "supertable/manifest/term_index/build.h"
#include "supertable/manifest/term_index/format.h"
#include "supertable/manifest/term_index/merge.h"

namespace korvel::supertable::manifest::term_index {

inline constexpr uint64_t MULTIPART_THRESHOLD_BYTES = 104857600;

using StorageRef = std::shared_ptr<storage::StorageProvider>;
using CacheRef = std::shared_ptr<disk_cache::ManifestDiskCache>;

// A stored root: its key and content hash, as the manifest records them.
struct RootRef {
  std::string key;
  format::ContentHash hash;
  bool operator==(const RootRef&) const = default;
};

// "term-index/<kind>-<hex>.bin".
std::string object_key(std::string_view kind, const format::ContentHash& hash);

Result<RootRef, TermIndexError> put_content_addressed(const StorageRef& store, const Bytes& bytes,
                                                      std::string_view kind);
Result<RootRef, TermIndexError> write_root(const StorageRef& store, const format::Root& root);
// Stores each slice in order, one at a time; stops at the first failure.
Result<void, TermIndexError> write_slices(
    const StorageRef& store, const std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>>& slices);
// The object's bytes, checked against `expected` (the cache, when given, first).
Result<Bytes, TermIndexError> fetch_verified(const StorageRef& store, std::string_view key, const CacheRef& cache,
                                             const format::ContentHash& expected);
// The root named by `ref`: from `inline_bytes` (the list's copy) when they match its
// digest, else read (through `cache` when given).
Result<format::Root, TermIndexError> load_root(const StorageRef& store, const RootRef& ref,
                                               const std::vector<uint8_t>* inline_bytes = nullptr,
                                               const CacheRef& cache = nullptr);
// A copy of root bytes for the manifest list to carry; none past the list's bound.
std::shared_ptr<const std::vector<uint8_t>> inline_copy(const Bytes& root);
// A root with a commit's segment appended, encoded but not yet stored: `ref` is what
// the manifest records once `slices` and then `root` are stored.
struct PendingDelta {
  RootRef ref;
  std::vector<Bytes> slices;
  Bytes root;
  size_t merges = 0;                          // segments merges the root took
  std::optional<TermIndexError> merge_error;  // why merging stopped early, if it did
};
// How a commit's new root merges its segments: the slices are read through `fetch`.
struct MergeWith {
  merge::Policy policy;
  merge::SliceFetch fetch;
};
// Builds one segment from a commit's contributions and encodes `prior` (or an empty
// root) with it appended, then, with `merging`, its segments merged by that policy (a
// merge that fails leaves the segments it would have merged as they were); stores
// nothing.
Result<PendingDelta, TermIndexError> prepare_delta(std::optional<format::Root> prior,
                                                   const std::vector<build::Contribution>& contributions,
                                                   const MergeWith* merging = nullptr);
// Reads a slice of the table for a merge: verified, through `cache` when given.
merge::SliceFetch slice_fetch(StorageRef store, CacheRef cache);
// Stores the slices, then the root.
Result<void, TermIndexError> store_delta(const StorageRef& store, const PendingDelta& delta);
// prepare_delta, then store_delta.
Result<RootRef, TermIndexError> append_delta(const StorageRef& store, std::optional<format::Root> prior,
                                             const std::vector<build::Contribution>& contributions);
// Publishes a full rebuild as a root with its single segment: the root's key and bytes.
struct StoredRoot {
  RootRef ref;
  Bytes bytes;
};
Result<StoredRoot, TermIndexError> write_built(const StorageRef& store, const build::Built& built);

}  // namespace korvel::supertable::manifest::term_index
