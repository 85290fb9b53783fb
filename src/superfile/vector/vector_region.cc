/*
 * Encodes the head of a vector region and decodes and checks whole regions. On the write side, a
 * directory is encoded, checksummed and placed after the header; the subsections and the region
 * checksum are left to the caller. On the read side, the decode functions only copy fields out,
 * and the check functions judge them and return a refusal text. parse_vector_region runs both in a
 * fixed order: header, bounds, checksums, then the entries one by one, passing the end of each
 * subsection on as the expected start of the next.
 */
#include "superfile/vector/vector_region.h"

#include <fmt/format.h>

#include <cstring>

#include "utils/crc32c.h"
#include "utils/le_bytes.h"
#include "utils/result.h"

namespace korvel::superfile::vector {

using namespace utils::le;

std::vector<uint8_t> encode_region_header(uint32_t version, uint32_t count, uint64_t n_docs) {
  std::vector<uint8_t> o;
  o.reserve(kRegionHeaderLen);
  // The explicit length 8 leaves out the terminating NUL of the nine-char array. The fields add up
  // to 8 + 4 + 4 + 8 + 8 = 32 bytes.
  put_bytes(o, std::string_view(kVectorRegionMagic, 8));
  put_u32(o, version);
  put_u32(o, count);
  put_u64(o, n_docs);
  put_u64(o, kRegionHeaderLen);
  return o;
}

// The put order is the file format and must match decode_region_v1_entry. It is not the struct's
// order: the reserved bytes come last in the struct but sit between codec_id and codec_meta_off
// here.
std::vector<uint8_t> encode_region_v1_directory(std::span<const RegionColumnEntry> entries) {
  std::vector<uint8_t> o;
  o.reserve(entries.size() * kRegionV1EntryLen);
  for (const auto& e : entries) {
    put_u32(o, e.column_id);
    put_u32(o, e.dim);
    put_u32(o, e.n_clusters);
    put_u32(o, e.metric_id);
    put_u64(o, e.rot_seed);
    put_u64(o, e.offset);
    put_u64(o, e.length);
    put_u64(o, e.centroids_at);
    put_u32(o, e.centroid_row_bytes);
    put_u8(o, e.codec_id);
    // Literal zeros bring the one-byte codec id up to four bytes; e.reserved is not consulted. The
    // entry comes to 16 + 32 + 4 + 4 + 8 = 64 bytes.
    put_u8(o, 0);
    put_u8(o, 0);
    put_u8(o, 0);
    put_u32(o, e.codec_meta_off);
    put_u32(o, e.codec_meta_len);
  }
  return o;
}

std::vector<uint8_t> encode_region_v2_directory(std::span<const RegionCellEntry> entries) {
  std::vector<uint8_t> o;
  o.reserve(entries.size() * kRegionV2EntryLen);
  for (const auto& e : entries) {
    put_u32(o, e.cell_id);
    put_u64(o, e.offset);
    put_u64(o, e.length);
    // The codec id takes four bytes here, against one in a version 1 entry, which gives 4 + 8 + 8
    // + 4 = 24 bytes.
    put_u32(o, e.codec_id);
  }
  return o;
}

namespace {

std::vector<uint8_t> head(uint32_t version, uint32_t count, uint64_t n_docs, std::vector<uint8_t> dir) {
  std::vector<uint8_t> o = encode_region_header(version, count, n_docs);
  // Taken over the directory alone, so a reader can verify it before it has the subsections. The
  // header is covered only by the checksum at the region's end.
  const uint32_t dcrc = utils::checksum::crc32c(dir);
  o.insert(o.end(), dir.begin(), dir.end());
  put_u32(o, dcrc);
  return o;
}

}  // namespace

std::vector<uint8_t> encode_region_head_v1(uint64_t n_docs, std::span<const RegionColumnEntry> entries) {
  return head(1, uint32_t(entries.size()), n_docs, encode_region_v1_directory(entries));
}

std::vector<uint8_t> encode_region_head_v2(uint64_t n_docs, std::span<const RegionCellEntry> entries) {
  return head(2, uint32_t(entries.size()), n_docs, encode_region_v2_directory(entries));
}

bool RegionHeader::magic_ok() const { return std::memcmp(magic.data(), kVectorRegionMagic, 8) == 0; }

std::optional<RegionHeader> decode_region_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRegionHeaderLen) return std::nullopt;
  RegionHeader h;
  std::memcpy(h.magic.data(), bytes.data(), 8);
  // Starts after the magic. The results of the reads are not looked at, because the length test
  // above already guarantees the 24 bytes they take.
  Reader r(bytes, 8);
  r.u32(h.version);
  r.u32(h.count);
  r.u64(h.n_docs);
  r.u64(h.dir_offset);
  return h;
}

std::optional<RegionColumnEntry> decode_region_v1_entry(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRegionV1EntryLen) return std::nullopt;
  RegionColumnEntry e;
  Reader d(bytes);
  d.u32(e.column_id);
  d.u32(e.dim);
  d.u32(e.n_clusters);
  d.u32(e.metric_id);
  d.u64(e.rot_seed);
  d.u64(e.offset);
  d.u64(e.length);
  d.u64(e.centroids_at);
  d.u32(e.centroid_row_bytes);
  d.u8(e.codec_id);
  // Kept rather than skipped, so that check_region_v1_entry can refuse an entry where they are not
  // zero.
  for (uint8_t& z : e.reserved) d.u8(z);
  d.u32(e.codec_meta_off);
  d.u32(e.codec_meta_len);
  return e;
}

std::optional<RegionCellEntry> decode_region_v2_entry(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRegionV2EntryLen) return std::nullopt;
  RegionCellEntry e;
  Reader d(bytes);
  d.u32(e.cell_id);
  d.u64(e.offset);
  d.u64(e.length);
  d.u32(e.codec_id);
  return e;
}

Result<DirBounds, std::string> checked_dir_bounds(uint64_t dir_offset, uint64_t entries, uint64_t entry_size) {
  DirBounds b;
  if (__builtin_mul_overflow(entries, entry_size, &b.len))
    return unexpected(fmt::format("vector directory size overflow (entries={})", entries));
  uint64_t entries_end;
  // The largest end let through is 2^64 - 5, so adding the 4 checksum bytes below gives at most
  // 2^64 - 1 and cannot wrap.
  if (__builtin_add_overflow(dir_offset, b.len, &entries_end) || entries_end >= UINT64_MAX - 3)
    return unexpected(fmt::format("vector directory offset+size overflow (dir_offset={})", dir_offset));
  b.end = entries_end + 4;
  return b;
}

// Any version other than 1 is sized with 24-byte entries, so the caller has to rule out unknown
// versions itself. The bounds come first, so an offset near 2^64 is reported as an overflow and
// not as a wrong offset.
Result<DirBounds, std::string> check_region_directory(const RegionHeader& h) {
  KORVEL_TRY_ASSIGN(const DirBounds b,
                    checked_dir_bounds(h.dir_offset, h.count, h.version == 1 ? kRegionV1EntryLen : kRegionV2EntryLen));
  if (h.dir_offset != kRegionHeaderLen) return unexpected(fmt::format("vector directory offset {} is not 32", h.dir_offset));
  return b;
}

std::optional<std::string> check_region_v1_entry(const RegionColumnEntry& e, uint64_t index,
                                                 uint64_t expected_offset, uint64_t region_size) {
  // Column ids are positions: entry 0 must be column 0, entry 1 column 1, with no gaps or
  // reordering.
  if (e.column_id != index) return fmt::format("vector dir entry {} has column_id {}", index, e.column_id);
  uint64_t end;
  // Has to precede the subtractions below. Once end fits the region and the length is at least 60,
  // neither region_size - 4 nor e.length - 4 can wrap.
  if (__builtin_add_overflow(e.offset, e.length, &end) || end > region_size)
    return fmt::format("subsection {} runs past blob", index);
  if (e.length < 60) return fmt::format("subsection {} too short", index);
  if (e.offset != expected_offset)
    return fmt::format("subsection {} at {} where {} was expected", index, e.offset, expected_offset);
  // With a region of 164 bytes and an offset of 100, a length of 60 ends at 160 and passes; 61
  // ends at 161, inside the blob but within the checksum, and is refused.
  if (end > region_size - 4) return fmt::format("subsection {} overlaps the region checksum", index);
  if (e.reserved[0] | e.reserved[1] | e.reserved[2])
    return fmt::format("vector dir entry {}: reserved bytes are not zero", index);
  // These two fields are derivable and must agree with the derivation: dim 128 requires 512 bytes
  // per row. Widening dim first keeps a huge value from wrapping to a small product.
  if (e.centroid_row_bytes != uint64_t(e.dim) * 4 || e.centroids_at != e.offset + kCentroidMeanOff)
    return fmt::format("vector dir entry {}: centroid fields disagree with dim {} and offset {}", index, e.dim, e.offset);
  // The range is relative to the start of the subsection and must stay clear of its last 4 bytes.
  // A zero length skips this test, so an offset without a length is left to the callers and
  // check_region_v1_meta.
  if (e.codec_meta_len != 0 &&
      (e.codec_meta_off < kCentroidMeanOff || uint64_t(e.codec_meta_off) + e.codec_meta_len > e.length - 4))
    return fmt::format("subsection {} directory codec_meta range [{}..{}) outside subsection body length {}", index,
                       e.codec_meta_off, uint64_t(e.codec_meta_off) + e.codec_meta_len, e.length - 4);
  return std::nullopt;
}

std::optional<std::string> check_region_v2_entry(const RegionCellEntry& e, uint64_t index, const RegionCellEntry* prev,
                                                 uint64_t expected_offset, uint64_t region_size) {
  if (e.codec_id != 1 && e.codec_id != 3 && e.codec_id != 4 && e.codec_id != 5)
    return fmt::format("multi-cell directory has unknown rerank codec id {}", e.codec_id);
  // The first entry's codec is held to the accepted ids above, and each later one must equal its
  // predecessor's, so a single codec holds for the directory.
  if (prev && prev->codec_id != e.codec_id) return std::string("multi-cell directory mixes rerank codecs");
  // Gaps are allowed but duplicates are not: 3, 7, 9 passes, while 3, 7, 7 is refused.
  if (prev && e.cell_id <= prev->cell_id) return std::string("multi-cell directory cell_ids must be strictly ascending");
  uint64_t end;
  if (__builtin_add_overflow(e.offset, e.length, &end)) return std::string("cell subsection offset + length overflows");
  if (end > region_size) return std::string("cell subsection runs past blob");
  if (e.length < 60) return std::string("cell subsection too short");
  if (e.offset != expected_offset)
    return fmt::format("cell {} subsection at {} where {} was expected", e.cell_id, e.offset, expected_offset);
  if (end > region_size - 4) return fmt::format("cell {} subsection overlaps the region checksum", e.cell_id);
  return std::nullopt;
}

// Needs the decoded subsection header, so parse_vector_region, which reads none, does not call it.
std::optional<std::string> check_region_v1_meta(const RegionColumnEntry& e, uint64_t index,
                                                const IvfSubsectionHeader& sub) {
  if (sub.codec_meta_size == 0) {
    if (e.codec_meta_off != 0 || e.codec_meta_len != 0)
      return fmt::format("subsection {} has zero codec_meta_size but directory declares off={} len={}", index,
                         e.codec_meta_off, e.codec_meta_len);
    return std::nullopt;
  }
  // The metadata starts after 8 bytes per cluster from cluster_idx_off, and the gap up to the
  // blocks must be a multiple of 16. With cluster_idx_off 100, 4 clusters and 20 metadata bytes it
  // spans 132 to 152; blocks at 184 leave 32 bytes, or two ids. The sum and order tests come
  // before the subtraction so that it cannot wrap.
  uint64_t derived, derived_end;
  if (__builtin_add_overflow(sub.cluster_idx_off, 8ull * e.n_clusters, &derived) ||
      __builtin_add_overflow(derived, uint64_t(sub.codec_meta_size), &derived_end) ||
      derived_end > sub.per_cluster_blocks_off || (sub.per_cluster_blocks_off - derived_end) % 16 != 0)
    return fmt::format(
        "subsection {} codec_meta_size {} does not end at or a whole number of stable-`_id`s before "
        "per_cluster_blocks_off {}",
        index, sub.codec_meta_size, sub.per_cluster_blocks_off);
  if (e.codec_meta_off != derived || e.codec_meta_len != sub.codec_meta_size)
    return fmt::format("subsection {} directory codec_meta range off={} len={} does not match subheader-derived off={} len={}",
                       index, e.codec_meta_off, e.codec_meta_len, derived, sub.codec_meta_size);
  return std::nullopt;
}

std::optional<std::string> check_region_end(uint64_t subsections_end, uint64_t region_size) {
  // Catches stray bytes between the last subsection and the checksum, which the per-entry checks
  // cannot see.
  if (subsections_end + 4 != region_size)
    return fmt::format("subsections end at {}, region checksum at {}", subsections_end, region_size - 4);
  return std::nullopt;
}

Result<VectorRegionView, error::ReadError> parse_vector_region(std::span<const uint8_t> bytes) {
  auto bad = [](std::string m) { return unexpected(error::ReadError::malformed("vector region: " + std::move(m))); };
  const uint64_t L = bytes.size();
  // The 8 extra bytes are the two checksums. A region with no entries is exactly 40 bytes long and
  // is accepted if the checksums match.
  if (L < kRegionHeaderLen + 8) return bad(fmt::format("{} bytes is too short", L));
  const RegionHeader h = *decode_region_header(bytes);
  if (!h.magic_ok()) return bad("bad magic");
  const uint32_t version = h.version, count = h.count;
  const uint64_t n_docs = h.n_docs;
  if (version != 1 && version != 2) return bad(fmt::format("unknown version {}", version));
  auto dir = check_region_directory(h);
  if (!dir) return bad(dir.error());
  // Every read of the directory below relies on this: it keeps the subspans in range and makes the
  // dereferenced entry decodes non-empty.
  if (dir->end > L) return bad(fmt::format("vector directory end {} exceeds blob size {}", dir->end, L));
  const uint64_t entry = version == 1 ? kRegionV1EntryLen : kRegionV2EntryLen;
  const uint64_t dir_len = entry * count;
  // One version 1 column puts the first subsection at 32 + 64 + 4 = 100; three version 2 cells put
  // it at 32 + 72 + 4 = 108.
  const uint64_t first = kRegionHeaderLen + dir_len + 4;
  Reader dc(bytes, kRegionHeaderLen + dir_len);
  uint32_t dir_crc = 0, region_crc = 0;
  dc.u32(dir_crc);
  if (utils::checksum::crc32c(bytes.subspan(kRegionHeaderLen, dir_len)) != dir_crc)
    return bad("directory checksum mismatch");
  Reader rc(bytes, L - 4);
  rc.u32(region_crc);
  // Covers everything but its own 4 bytes, the directory checksum included. The directory is
  // tested first, so damage there gets the more precise message.
  if (utils::checksum::crc32c(bytes.first(L - 4)) != region_crc) return bad("region checksum mismatch");

  VectorRegionView v;
  v.version = version;
  v.n_docs = n_docs;
  // The view borrows the caller's bytes, so they must outlive it.
  v.bytes = bytes;
  uint64_t expect = first;
  if (version == 1) {
    for (uint32_t i = 0; i < count; ++i) {
      const RegionColumnEntry e = *decode_region_v1_entry(bytes.subspan(kRegionHeaderLen + kRegionV1EntryLen * i));
      if (auto err = check_region_v1_entry(e, i, expect, L)) return bad(*err);
      // The opens judge this against the subsection header; this parse reads no header.
      if (e.codec_meta_len == 0 && e.codec_meta_off != 0)
        return bad(fmt::format("vector dir entry {}: codec metadata offset without length", i));
      // Ids are resolved here only to refuse unknown ones; the entry keeps the raw numbers.
      if (!metric_from_metric_id(e.metric_id)) return bad(fmt::format("column {}: unknown metric id {}", i, e.metric_id));
      if (!rerank_codec_from_id(e.codec_id)) return bad(fmt::format("column {}: unknown codec id {}", i, e.codec_id));
      // Cannot wrap, since the entry check has already refused an overflowing sum.
      expect = e.offset + e.length;
      v.columns.push_back(e);
    }
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      const RegionCellEntry e = *decode_region_v2_entry(bytes.subspan(kRegionHeaderLen + kRegionV2EntryLen * i));
      // The pointer into v.cells is used only during this call; the push_back below may move the
      // elements.
      if (auto err = check_region_v2_entry(e, i, v.cells.empty() ? nullptr : &v.cells.back(), expect, L))
        return bad(*err);
      expect = e.offset + e.length;
      v.cells.push_back(e);
    }
    // Only version 2 limits the document count to 32 bits.
    if (n_docs > UINT32_MAX) return bad(fmt::format("n_docs {} exceeds 4294967295", n_docs));
  }
  if (auto err = check_region_end(expect, L)) return bad(*err);
  return v;
}

}  // namespace korvel::superfile::vector
