#include "superfile/vector/vector_region.h"

#include <fmt/format.h>

#include <cstring>

#include "utils/crc32c.h"
#include "superfile/vector/byte_io.h"

namespace korvel::superfile::vector {

using namespace detail;

std::string_view vector_layout_name(VectorLayout l) {
  switch (l) {
    case VectorLayout::Ivf: return "ivf";
    case VectorLayout::CellPosting: return "cell_posting";
    case VectorLayout::MultiCellIvf: return "multi_cell_ivf";
  }
  return "ivf";
}

std::string_view vector_layout_display(VectorLayout l) {
  switch (l) {
    case VectorLayout::Ivf: return "Ivf";
    case VectorLayout::CellPosting: return "CellPosting";
    case VectorLayout::MultiCellIvf: return "MultiCellIvf";
  }
  return "Ivf";
}

VectorLayout vector_layout_from_footer(std::optional<std::string_view> value) {
  if (value == "cell_posting") return VectorLayout::CellPosting;
  if (value == "multi_cell_ivf") return VectorLayout::MultiCellIvf;
  return VectorLayout::Ivf;
}

std::vector<uint8_t> encode_region_header(uint32_t version, uint32_t count, uint64_t n_docs) {
  std::vector<uint8_t> o;
  o.reserve(kRegionHeaderLen);
  put_str(o, std::string_view(kVectorRegionMagic, 8));
  put_u32(o, version);
  put_u32(o, count);
  put_u64(o, n_docs);
  put_u64(o, kRegionHeaderLen);
  return o;
}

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
    put_u32(o, e.codec_id);
  }
  return o;
}

namespace {

std::vector<uint8_t> head(uint32_t version, uint32_t count, uint64_t n_docs, std::vector<uint8_t> dir) {
  std::vector<uint8_t> o = encode_region_header(version, count, n_docs);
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
  uint64_t skip;
  d.take(3, skip);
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

Result<VectorRegionView, VectorFormatError> parse_vector_region(std::span<const uint8_t> bytes) {
  auto bad = [](std::string m) { return unexpected(VectorFormatError{"malformed vector region: " + std::move(m)}); };
  const uint64_t L = bytes.size();
  if (L < kRegionHeaderLen + 8) return bad(fmt::format("{} bytes is too short", L));
  const RegionHeader h = *decode_region_header(bytes);
  if (!h.magic_ok()) return bad("bad magic");
  const uint32_t version = h.version, count = h.count;
  const uint64_t n_docs = h.n_docs, dir_off = h.dir_offset;
  if (version != 1 && version != 2) return bad(fmt::format("unknown version {}", version));
  if (dir_off != kRegionHeaderLen) return bad(fmt::format("directory offset {} is not 32", dir_off));
  const uint64_t entry = version == 1 ? kRegionV1EntryLen : kRegionV2EntryLen;
  if (count > (L - kRegionHeaderLen - 8) / entry) return bad("directory past the end");
  const uint64_t dir_len = entry * count;
  const uint64_t first = kRegionHeaderLen + dir_len + 4;
  Reader dc(bytes, kRegionHeaderLen + dir_len);
  uint32_t dir_crc = 0, region_crc = 0;
  dc.u32(dir_crc);
  if (utils::checksum::crc32c(bytes.subspan(kRegionHeaderLen, dir_len)) != dir_crc)
    return bad("directory checksum mismatch");
  Reader rc(bytes, L - 4);
  rc.u32(region_crc);
  if (utils::checksum::crc32c(bytes.first(L - 4)) != region_crc) return bad("region checksum mismatch");

  VectorRegionView v;
  v.version = version;
  v.n_docs = n_docs;
  v.bytes = bytes;
  uint64_t expect = first;
  auto place = [&](uint64_t off, uint64_t len) -> std::optional<std::string> {
    if (off != expect) return fmt::format("subsection at {} where {} was expected", off, expect);
    if (len < 60) return fmt::format("subsection of {} bytes is shorter than 60", len);
    if (len > L - 4 - off) return "subsection past the end";
    expect = off + len;
    return std::nullopt;
  };
  if (version == 1) {
    for (uint32_t i = 0; i < count; ++i) {
      const RegionColumnEntry e = *decode_region_v1_entry(bytes.subspan(kRegionHeaderLen + kRegionV1EntryLen * i));
      const uint8_t* z = bytes.data() + kRegionHeaderLen + kRegionV1EntryLen * i + 53;
      if (auto err = place(e.offset, e.length)) return bad(fmt::format("column {}: {}", i, *err));
      if (e.column_id != i) return bad(fmt::format("column {} has id {}", i, e.column_id));
      if (!metric_from_metric_id(e.metric_id)) return bad(fmt::format("column {}: unknown metric id {}", i, e.metric_id));
      if (!rerank_codec_from_id(e.codec_id)) return bad(fmt::format("column {}: unknown codec id {}", i, e.codec_id));
      if (z[0] | z[1] | z[2]) return bad(fmt::format("column {}: reserved bytes are not zero", i));
      if (e.centroid_row_bytes != uint64_t(e.dim) * 4 || e.centroids_at != e.offset + kCentroidMeanOff)
        return bad(fmt::format("column {}: centroid fields disagree", i));
      if (e.codec_meta_len > 0 &&
          (e.codec_meta_off < kCentroidMeanOff || uint64_t(e.codec_meta_off) + e.codec_meta_len > e.length - 4))
        return bad(fmt::format("column {}: codec metadata outside its subsection", i));
      if (e.codec_meta_len == 0 && e.codec_meta_off != 0)
        return bad(fmt::format("column {}: codec metadata offset without length", i));
      v.columns.push_back(e);
    }
  } else {
    if (count == 0) return bad("multi-cell region without cells");
    for (uint32_t i = 0; i < count; ++i) {
      const RegionCellEntry e = *decode_region_v2_entry(bytes.subspan(kRegionHeaderLen + kRegionV2EntryLen * i));
      if (auto err = place(e.offset, e.length)) return bad(fmt::format("cell {}: {}", e.cell_id, *err));
      if (i > 0 && e.cell_id <= v.cells.back().cell_id) return bad("cell ids are not strictly ascending");
      if (e.codec_id != 1 && e.codec_id != 3 && e.codec_id != 4 && e.codec_id != 5)
        return bad(fmt::format("cell {}: codec id {} not allowed", e.cell_id, e.codec_id));
      if (i > 0 && e.codec_id != v.cells.front().codec_id) return bad("cells mix rerank codecs");
      v.cells.push_back(e);
    }
    if (n_docs > UINT32_MAX) return bad(fmt::format("n_docs {} exceeds 4294967295", n_docs));
  }
  if (expect != L - 4) return bad(fmt::format("subsections end at {}, region checksum at {}", expect, L - 4));
  return v;
}

}  // namespace korvel::superfile::vector
