// Vector region "KRVVEC01": the run of bytes in a superfile that holds its IVF index.
// Version 1 has one IVF cell subsection per vector column; version 2 ("multi-cell")
// one subsection per cell of a single column. The encoders of the header and
// directories and the one decoder of the region live here.
//
// Header (32 bytes): magic "KRVVEC01" | u32 version | u32 n (columns or cells) |
//   u64 n_docs | u64 dir_offset = 32.
// Version 1 directory entry (64 bytes): u32 column_id | u32 dim | u32 n_clusters |
//   u32 metric_id | u64 rot_seed | u64 offset | u64 length | u64 centroids_at |
//   u32 centroid_row_bytes | u8 codec_id | 3 zero bytes | u32 codec_meta_off |
//   u32 codec_meta_len.
// Version 2 directory entry (24 bytes): u32 cell_id | u64 offset | u64 length |
//   u32 codec_id.
// Then: u32 CRC-32C of the directory bytes alone; the subsections back to back in
// directory order (the first at 36 + entry size · n); u32 CRC-32C of everything before
// it. Little-endian, nothing padded.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "superfile/vector/distance.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/rerank_codec.h"
#include "superfile/vector/vector_layout.h"

namespace korvel::superfile::vector {

inline constexpr char kVectorRegionMagic[9] = "KRVVEC01";
inline constexpr uint64_t kRegionHeaderLen = 32;
inline constexpr uint64_t kRegionV1EntryLen = 64;
inline constexpr uint64_t kRegionV2EntryLen = 24;

// One column of a version-1 region.
struct RegionColumnEntry {
  uint32_t column_id = 0;
  uint32_t dim = 0;
  uint32_t n_clusters = 0;
  uint32_t metric_id = 0;
  uint64_t rot_seed = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t centroids_at = 0;
  uint32_t centroid_row_bytes = 0;
  uint8_t codec_id = 0;
  uint32_t codec_meta_off = 0;
  uint32_t codec_meta_len = 0;
  std::array<uint8_t, 3> reserved{};  // written as zeros
  bool operator==(const RegionColumnEntry&) const = default;
};

// One cell of a version-2 region.
struct RegionCellEntry {
  uint32_t cell_id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t codec_id = 0;
  bool operator==(const RegionCellEntry&) const = default;
};

// The 32 header bytes.
std::vector<uint8_t> encode_region_header(uint32_t version, uint32_t count, uint64_t n_docs);
// Directory bytes (without the checksum).
std::vector<uint8_t> encode_region_v1_directory(std::span<const RegionColumnEntry> entries);
std::vector<uint8_t> encode_region_v2_directory(std::span<const RegionCellEntry> entries);
// Header, directory and directory checksum: everything before the first subsection.
std::vector<uint8_t> encode_region_head_v1(uint64_t n_docs, std::span<const RegionColumnEntry> entries);
std::vector<uint8_t> encode_region_head_v2(uint64_t n_docs, std::span<const RegionCellEntry> entries);

// The fields of the 32 header bytes, decoded without checks (none when fewer than 32
// bytes are given). Every reader of the region decodes its header and directory
// entries through these three functions.
struct RegionHeader {
  std::array<uint8_t, 8> magic{};
  uint32_t version = 0;
  uint32_t count = 0;
  uint64_t n_docs = 0;
  uint64_t dir_offset = 0;
  bool magic_ok() const;
};
std::optional<RegionHeader> decode_region_header(std::span<const uint8_t> bytes);
// One directory entry from its first 64 (version 1) or 24 (version 2) bytes.
std::optional<RegionColumnEntry> decode_region_v1_entry(std::span<const uint8_t> bytes);
std::optional<RegionCellEntry> decode_region_v2_entry(std::span<const uint8_t> bytes);

// A directory's length and where it ends, its trailing CRC included.
struct DirBounds {
  uint64_t len = 0;
  uint64_t end = 0;
};
// The bounds of `entries` entries of `entry_size` bytes at `dir_offset`; refused when
// they wrap or leave no room for the CRC below 2^64. Returns the refusal text.
Result<DirBounds, std::string> checked_dir_bounds(uint64_t dir_offset, uint64_t entries, uint64_t entry_size);
// The bounds of the directory of a region with header `h`, which must start right after
// the header. Whether it ends inside the region is each open's own check (each names
// it its own way). Returns the refusal text.
Result<DirBounds, std::string> check_region_directory(const RegionHeader& h);
// The bytes of the directory entries of `h` (its CRC follows them).
inline uint64_t region_directory_len(const RegionHeader& h) {
  return uint64_t(h.count) * (h.version == 1 ? kRegionV1EntryLen : kRegionV2EntryLen);
}

// The checks every open (eager, lazy, the whole-region parse) applies to a directory
// entry before it reads the subsection the entry points at. `expected_offset` is where
// the entry's subsection must start (right after the previous one); subsections must
// end before the region's trailing CRC at `region_size - 4`. Each returns the refusal
// text, or nothing when the entry is sound.
std::optional<std::string> check_region_v1_entry(const RegionColumnEntry& e, uint64_t index,
                                                 uint64_t expected_offset, uint64_t region_size);
// `prev` is the entry before this one (none for the first).
std::optional<std::string> check_region_v2_entry(const RegionCellEntry& e, uint64_t index, const RegionCellEntry* prev,
                                                 uint64_t expected_offset, uint64_t region_size);
// A version-1 entry against its subsection header: the codec metadata range the
// directory repeats must be the one the header implies.
std::optional<std::string> check_region_v1_meta(const RegionColumnEntry& e, uint64_t index,
                                                const IvfSubsectionHeader& sub);
// After the last entry: the subsections must fill the region up to its trailing CRC.
std::optional<std::string> check_region_end(uint64_t subsections_end, uint64_t region_size);

// A decoded region; subsection byte ranges are relative to the region's start.
struct VectorRegionView {
  uint32_t version = 0;
  uint64_t n_docs = 0;
  std::vector<RegionColumnEntry> columns;  // version 1
  std::vector<RegionCellEntry> cells;      // version 2
  std::span<const uint8_t> bytes;          // the whole region

  std::span<const uint8_t> subsection(uint64_t offset, uint64_t length) const { return bytes.subspan(offset, length); }
};

// Checks both checksums, the directory's placement rules (contiguous subsections of at
// least 60 bytes each, inside the region) and, for version 2, ascending cell ids with
// one codec of the 8-bit or 16-bit family. Subsection contents are not decoded here
// (parse_ivf_subsection does that with the column's dimension, codec and metric).
Result<VectorRegionView, error::ReadError> parse_vector_region(std::span<const uint8_t> bytes);

}  // namespace korvel::superfile::vector
