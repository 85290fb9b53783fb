/*
 * Serves a superfile whose local mapping lacks one byte range, the vector blob, by reading that
 * range from a block source instead. The range is found in the file's key-value metadata, either
 * through an open reader or from raw bytes. HoleFallbackSource then sends each read to the
 * mapping, to the fallback or to both, and holed_mmap_entry opens a reader over it and builds the
 * cache entry. Offsets are those of the whole file throughout, so neither side needs translation.
 */
#include "supertable/reader_cache/disk/hole_source.h"

#include <arrow/util/key_value_metadata.h>
#include <parquet/metadata.h>

#include <cstring>
#include <vector>

#include "superfile/format/footer/footer.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/reader_cache/block_source.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"

namespace korvel::supertable::reader_cache::disk {

namespace fetch {

using superfile::lazy_source::sat_end;

namespace {
// Accepts digits with one optional leading plus; an empty string, a lone plus or any other
// character gives nothing.
std::optional<uint64_t> parse_decimal(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, so `v` cannot wrap. For 18446744073709551615 the last step
    // compares 1844674407370955161 with the same number and passes; a final 6 lowers the limit by
    // one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

// A missing key, an unreadable number or a zero length all mean that there is no vector blob, not
// an error. In vector_blob_range_of_bytes only a footer that cannot be read is an error.
VectorRange vector_blob_range_in(const std::map<std::string, std::string>& kv) {
  auto off = kv.find("krv.vec.offset");
  auto len = kv.find("krv.vec.length");
  if (off == kv.end() || len == kv.end()) return std::nullopt;
  auto o = parse_decimal(off->second), l = parse_decimal(len->second);
  if (!o || !l || *l == 0) return std::nullopt;
  return std::pair{*o, *l};
}

VectorRange vector_blob_range(const superfile::reader::SuperfileReader& reader) {
  const auto& md = reader.metadata();
  if (!md || !md->key_value_metadata()) return std::nullopt;
  std::map<std::string, std::string> kv;
  const auto& meta = *md->key_value_metadata();
  for (int64_t i = 0; i < meta.size(); ++i) kv[meta.key(i)] = meta.value(i);
  return vector_blob_range_in(kv);
}

Result<VectorRange, DiskCacheError> vector_blob_range_of_bytes(const Bytes& file) {
  auto kv = superfile::format::footer::read_kv_metadata(file.span());
  if (!kv) return unexpected(DiskCacheError::superfile_open_read(superfile::error::ReadError::from_footer(kv.error())));
  return vector_blob_range_in(*kv);
}

HoleFallbackSource::HoleFallbackSource(std::shared_ptr<const superfile::lazy_source::LazyByteSource> local,
                                       std::shared_ptr<BlockCachedSource> fallback, uint64_t blob_offset,
                                       uint64_t blob_len)
    : local_(std::move(local)), fallback_(std::move(fallback)), blob_offset_(blob_offset),
      blob_end_(sat_end(blob_offset, blob_len)) {}

std::optional<Bytes> HoleFallbackSource::try_get_range_sync(uint64_t start, uint64_t len) const {
  if (len == 0) return Bytes();
  const uint64_t end = sat_end(start, len);
  // Both ranges are half-open. With the blob at [100, 200), a read of [0, 100) does not touch it
  // and stays local.
  if (blob_offset_ < end && start < blob_end_) {
    // A read that straddles an edge of the blob has no synchronous answer, even if both sides hold
    // their bytes; range() is what joins the pieces.
    if (start < blob_offset_ || blob_end_ < end) return std::nullopt;
    return fallback_->try_get_range_sync(start, len);
  }
  return local_->try_get_range_sync(start, len);
}

// Reads wholly outside or inside the blob go to one source. Others are cut at the blob's edges:
// with the blob at [100, 200), a read of [50, 250) takes 50 bytes locally, 100 from the fallback
// and 50 locally, joined in that order. If a piece fails, its error is returned and the earlier
// pieces are dropped.
Result<Bytes, HoleFallbackSource::Error> HoleFallbackSource::range(uint64_t start, uint64_t len) const {
  if (len == 0) return Bytes();
  const uint64_t end = sat_end(start, len);
  if (!(blob_offset_ < end && start < blob_end_)) return local_->range(start, len);
  if (start >= blob_offset_ && end <= blob_end_) return fallback_->range(start, len);
  std::vector<Bytes> pieces;
  uint64_t pos = start;
  if (pos < blob_offset_) {
    auto b = local_->range(pos, blob_offset_ - pos);
    if (!b) return b;
    pieces.push_back(std::move(*b));
    pos = blob_offset_;
  }
  if (pos < end && pos < blob_end_) {
    const uint64_t stop = std::min(end, blob_end_);
    auto b = fallback_->range(pos, stop - pos);
    if (!b) return b;
    pieces.push_back(std::move(*b));
    pos = stop;
  }
  if (pos < end) {
    auto b = local_->range(pos, end - pos);
    if (!b) return b;
    pieces.push_back(std::move(*b));
  }
  if (pieces.size() == 1) return pieces[0];
  std::vector<uint8_t> out;
  out.reserve(len);
  for (const auto& p : pieces) out.insert(out.end(), p.data(), p.data() + p.size());
  return Bytes::from_vector(std::move(out));
}

}  // namespace fetch

Result<EntryHandle, DiskCacheError> DiskCacheStore::holed_mmap_entry(sources::MapHandle map, Bytes mapped,
                                                                     std::shared_ptr<BlockCachedSource> fallback,
                                                                     uint64_t hole_offset, uint64_t hole_len,
                                                                     uint64_t size) const {
  auto local = std::make_shared<superfile::lazy_source::BytesLazyByteSource>(mapped);
  auto source = std::make_shared<fetch::HoleFallbackSource>(std::move(local), fallback, hole_offset, hole_len);
  auto reader = superfile::reader::SuperfileReader::open_lazy_with(std::move(source));
  if (!reader) return unexpected(DiskCacheError::superfile_open_read(std::move(reader).error()));
  if (auto r = (*reader)->install_resident_parquet(std::move(mapped)); !r)
    return unexpected(DiskCacheError::superfile_open_read(std::move(r).error()));
  // A fallback that does its own accounting charges the blocks it fills, so the entry pays only
  // for the rest: size 1000 with a hole of 300 is charged 700. The minimum keeps a hole longer
  // than the file from wrapping. Without accounting the entry carries the full size.
  const uint64_t charged = fallback->accounting() ? size - std::min(size, hole_len) : size;
  return build_mmap_entry(std::move(*reader), std::move(map), charged, std::move(fallback));
}

}  // namespace korvel::supertable::reader_cache::disk
