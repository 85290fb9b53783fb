/*
 * Stores and fetches index objects whose names derive from their bytes. A commit goes through
 * prepare_delta, which builds a segment, appends it to the prior root and may merge, and then
 * store_delta, which uploads the slices before the root so that a stored root does not name a
 * slice still to be put. Reads go through fetch_verified, on which both load_root and the callback
 * from slice_fetch rest. No state is kept between calls: the caller passes in the store and the
 * cache.
 */
#include "supertable/manifest/term_index/storage.h"

#include <fmt/format.h>

#include <algorithm>

#include "storage/upload.h"
#include "supertable/manifest/list/manifest.h"

namespace korvel::supertable::manifest::term_index {

// Writing and reading share this pattern. slice_fetch rebuilds a slice's key from its hash alone,
// so a change here would lose the slices already stored.
std::string object_key(std::string_view kind, const format::ContentHash& hash) {
  return fmt::format("{}{}-{}.bin", "term-index/", kind, hash.to_hex());
}

Result<RootRef, TermIndexError> put_content_addressed(const StorageRef& store, const Bytes& bytes,
                                                      std::string_view kind) {
  auto hash = format::ContentHash::of(bytes.span());
  auto key = object_key(kind, hash);
  // A key already taken holds these bytes; it is rewritten so it reads as in use.
  auto r = korvel::storage::put_content_addressed_bytes(store, key, bytes, MULTIPART_THRESHOLD_BYTES);
  if (!r) return unexpected(TermIndexError::storage(r.error()));
  return RootRef{std::move(key), hash};
}

Result<RootRef, TermIndexError> write_root(const StorageRef& store, const format::Root& root) {
  return put_content_addressed(store, Bytes::from_vector(root.encode()), "root");
}

Result<void, TermIndexError> write_slices(
    const StorageRef& store, const std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>>& slices) {
  // The pairs are const, so each slice is copied, one at a time, rather than moved out.
  for (const auto& [hash, bytes] : slices) {
    // The key comes from the bytes themselves, never from the pair's hash.
    KORVEL_TRY(put_content_addressed(store, Bytes::copy_of(std::span<const uint8_t>(bytes)), "slice"));
  }
  return {};
}

Result<Bytes, TermIndexError> fetch_verified(const StorageRef& store, std::string_view key, const CacheRef& cache,
                                             const format::ContentHash& expected) {
  if (cache) {
    // The cache is asked by content hash, not by object key, and a hit skips the store.
    if (auto hit = cache->get(expected)) return *hit;
  }
  auto got = store->get(key);
  if (!got) return unexpected(TermIndexError::storage(got.error()));
  // Checked before the put below, so that bytes with another digest are not cached under the
  // expected one.
  if (format::ContentHash::of(got->bytes.span()) != expected) return unexpected(TermIndexError::hash_mismatch());
  if (cache) cache->put(expected, got->bytes);
  return std::move(got->bytes);
}

Result<format::Root, TermIndexError> load_root(const StorageRef& store, const RootRef& ref,
                                               const std::vector<uint8_t>* inline_bytes, const CacheRef& cache) {
  // An inline copy with another digest is ignored, not an error: it costs one read. A matching
  // copy that fails to decode returns that error at once, as the stored object would have the same
  // bytes.
  if (inline_bytes && format::ContentHash::of(std::span<const uint8_t>(*inline_bytes)) == ref.hash)
    return format::Root::decode(std::span<const uint8_t>(*inline_bytes));
  Bytes b;
  KORVEL_TRY_ASSIGN(b, fetch_verified(store, ref.key, cache, ref.hash));
  return format::Root::decode(b.span());
}

merge::SliceFetch slice_fetch(StorageRef store, CacheRef cache) {
  // Both shared pointers are captured by value, so the callback can outlive the caller's own
  // references.
  return [store = std::move(store), cache = std::move(cache)](const format::SliceRef& ref) {
    return fetch_verified(store, object_key("slice", ref.hash), cache, ref.hash);
  };
}

Result<PendingDelta, TermIndexError> prepare_delta(std::optional<format::Root> prior,
                                                   const std::vector<build::Contribution>& contributions,
                                                   const MergeWith* merging) {
  format::Root root = prior ? std::move(*prior) : format::Root{};
  // Checked before the build, so the cast of the table's length to 32 bits below cannot truncate.
  if (root.superfile_ids.size() + contributions.size() > UINT32_MAX)
    return unexpected(TermIndexError::build("superfile table exceeds 2^32 entries"));
  build::BuiltSegment built;
  // The last argument is the table's length before this commit's ids are appended: with 5 ids in
  // the prior root, the first new superfile lands at index 5. The inserts must therefore come
  // after this call.
  KORVEL_TRY_ASSIGN(built,
                    build::build_segment(contributions, build::SLICE_TARGET_BYTES,
                                         static_cast<uint32_t>(root.superfile_ids.size())));
  PendingDelta out;
  // superfile_ids and id_mins are parallel arrays, read by the same index, so both grow by the
  // same commit's rows.
  root.superfile_ids.insert(root.superfile_ids.end(), built.superfile_ids.begin(), built.superfile_ids.end());
  root.id_mins.insert(root.id_mins.end(), built.id_mins.begin(), built.id_mins.end());
  root.segments.push_back(std::move(built.segment));
  if (!merging) {
    for (auto& [hash, bytes] : built.slices) out.slices.push_back(Bytes::from_vector(std::move(bytes)));
  } else {
    // The commit's own slices are not stored yet: a merge reads them from here, and only
    // the slices the final root names are stored.
    std::vector<std::pair<format::ContentHash, Bytes>> pending;
    for (auto& [hash, bytes] : built.slices) pending.emplace_back(hash, Bytes::from_vector(std::move(bytes)));
    const merge::SliceFetch fetch = [&](const format::SliceRef& ref) -> Result<Bytes, TermIndexError> {
      for (const auto& [hash, bytes] : pending)
        if (hash == ref.hash) return bytes;
      return merging->fetch(ref);
    };
    auto done = merge::compact(root, merging->policy, build::SLICE_TARGET_BYTES, fetch);
    for (auto& [hash, bytes] : done.slices) pending.emplace_back(hash, Bytes::from_vector(std::move(bytes)));
    out.merges = done.merges;
    // A failed merge does not fail the call: the root is still encoded, with the error reported
    // beside it.
    out.merge_error = std::move(done.error);
    // A slice that a merge replaced is no longer named by the root and is dropped here, so it is
    // not uploaded.
    for (const auto& [hash, bytes] : pending) {
      const bool named = std::any_of(root.segments.begin(), root.segments.end(), [&](const format::Segment& seg) {
        return std::any_of(seg.slices.begin(), seg.slices.end(), [&](const format::SliceRef& r) { return r.hash == hash; });
      });
      if (named) out.slices.push_back(bytes);
    }
  }
  // Encoded only after merging, since the root's hash must cover its final segments.
  out.root = Bytes::from_vector(root.encode());
  const auto hash = format::ContentHash::of(out.root.span());
  // store_delta derives the key again from the same bytes with the same function, so this ref
  // matches the object it will store.
  out.ref = RootRef{object_key("root", hash), hash};
  return out;
}

// A failure part way leaves slices stored but no root put. Running it again with the same delta
// writes the same keys.
Result<void, TermIndexError> store_delta(const StorageRef& store, const PendingDelta& delta) {
  // The key comes from the bytes themselves, never from the segment's hash.
  for (const auto& slice : delta.slices) KORVEL_TRY(put_content_addressed(store, slice, "slice"));
  KORVEL_TRY(put_content_addressed(store, delta.root, "root"));
  return {};
}

Result<RootRef, TermIndexError> append_delta(const StorageRef& store, std::optional<format::Root> prior,
                                             const std::vector<build::Contribution>& contributions) {
  PendingDelta delta;
  // No merge policy is passed, so each call adds one segment and leaves the earlier ones as they
  // are.
  KORVEL_TRY_ASSIGN(delta, prepare_delta(std::move(prior), contributions));
  KORVEL_TRY(store_delta(store, delta));
  return std::move(delta.ref);
}

Result<StoredRoot, TermIndexError> write_built(const StorageRef& store, const build::Built& built) {
  KORVEL_TRY(write_slices(store, built.slices));
  format::Root root{built.superfile_ids, built.id_mins, built.segments};
  Bytes bytes = Bytes::from_vector(root.encode());
  KORVEL_TRY_ASSIGN(auto ref, put_content_addressed(store, bytes, "root"));
  return StoredRoot{std::move(ref), std::move(bytes)};
}

std::shared_ptr<const std::vector<uint8_t>> inline_copy(const Bytes& root) {
  // A root of exactly the bound is still copied. Null is what load_root takes as no inline copy,
  // and it then reads the store.
  if (root.size() > list::kTermIndexRootInlineMaxBytes) return nullptr;
  const auto s = root.span();
  return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end());
}

}  // namespace korvel::supertable::manifest::term_index
