/*
 * Works from a superfile's complete bytes: the footer's key/value map locates the vector and
 * full-text regions, and their headers and directories tell which pieces an open has to read.
 * build_subsection_offsets drives this, with vector_ranges and fts_ranges each walking one region
 * and passing what they collect through merge_ranges. Offsets inside a region are relative to its
 * start, and those inside a subsection to that subsection, so they are rebased to file offsets
 * when listed. Sizes read from the bytes are bounds-checked before anything is read through them.
 */
#include "supertable/writer/open_ranges.h"

#include <algorithm>

#include "superfile/format/footer/footer.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/options.h"
#include "utils/le_bytes.h"

namespace korvel::supertable::writer {

namespace {

using manifest::ByteRange;
using KvMap = superfile::format::footer::KvMap;

// An optional "+", then digits only, within 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is rejected just like an empty string.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v = 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A missing key, an unreadable number or a zero length all count as no region. The range is not
// compared with the file size here; the range walkers do that.
std::optional<ByteRange> region(const KvMap& kv, const char* off_key, const char* len_key) {
  auto o = kv.find(off_key);
  auto l = kv.find(len_key);
  if (o == kv.end() || l == kv.end()) return std::nullopt;
  auto off = parse_unsigned(o->second);
  auto len = parse_unsigned(l->second);
  if (!off || !len || *len == 0) return std::nullopt;
  return ByteRange{*off, *len};
}

// Checked arithmetic: every failed requirement (overflow included) drops the region's
// ranges, so the sums saturate to a value no length can reach.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul(uint64_t a, uint64_t b) { return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b; }
// The first comparison keeps a + b from wrapping; a range ending exactly at the limit fits.
bool fits(uint64_t a, uint64_t b, uint64_t limit) { return a <= UINT64_MAX - b && a + b <= limit; }

// These loads check no bounds: the caller must already have shown that the bytes at this position
// exist.
uint32_t u32_at(const uint8_t* p, uint64_t at) { return utils::le::load_u32(p + at); }
uint64_t u64_at(const uint8_t* p, uint64_t at) { return utils::le::load_u64(p + at); }

// The dimension of the single vector column "krv.vec.columns" lists; none otherwise.
std::optional<uint64_t> single_column_dim(const KvMap& kv) {
  auto it = kv.find("krv.vec.columns");
  if (it == kv.end()) return std::nullopt;
  auto cols = options::vector_columns_from_json(it->second);
  if (!cols || cols->size() != 1) return std::nullopt;
  return (*cols)[0].dim;
}

// Sub-header and cluster index of one subsection at region offset o, length l, whose
// clusters are counted by `clusters` (given the sub-header's centroids and index
// offsets); false when a requirement fails.
template <class Clusters>
bool subsection_ranges(const uint8_t* r, uint64_t R, uint64_t L, uint64_t o, uint64_t l, Clusters clusters,
                       std::vector<ByteRange>& out) {
  // The 56 bytes must lie inside the region before p and x are read from them.
  if (!fits(o, 56, L) || !fits(o, l, L) || l < 48) return false;
  const uint64_t p = u64_at(r, o + 32);
  const uint64_t x = u64_at(r, o + 40);
  auto c = clusters(p, x);
  if (!c || p < 56 || !fits(x, mul(8, *c), l) || mul(8, *c) == UINT64_MAX) return false;
  out.push_back({R + o, 56});
  // The cluster index takes 8 bytes per cluster and starts x bytes into the subsection.
  out.push_back({R + o + x, 8 * *c});
  return true;
}

// All or nothing: one inconsistent directory entry discards the ranges already gathered for the
// whole region.
std::optional<std::vector<ByteRange>> vector_ranges(std::span<const uint8_t> file, ByteRange vec, const KvMap& kv) {
  const uint64_t R = vec.offset, L = vec.length;
  if (!fits(R, L, file.size()) || L < 36) return std::nullopt;
  const uint8_t* r = file.data() + R;
  const uint32_t version = u32_at(r, 8);
  const uint64_t n = u32_at(r, 12);
  const uint64_t D = u64_at(r, 24);
  std::vector<ByteRange> out;
  if (version == 1) {
    if (!fits(D, mul(64, n), L) || !fits(add(D, mul(64, n)), 4, L)) return std::nullopt;
    out.push_back({R + D, 64 * n + 4});
    out.push_back({R, 32});
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* e = r + D + 64 * i;
      const uint64_t c = u32_at(e, 8), o = u64_at(e, 24), l = u64_at(e, 32);
      const uint64_t a = u32_at(e, 56), b = u32_at(e, 60);
      // A version 1 directory entry carries its own cluster count, so the sub-header offsets are
      // not needed for it.
      auto clusters = [c](uint64_t, uint64_t) -> std::optional<uint64_t> { return c; };
      if (!subsection_ranges(r, R, L, o, l, clusters, out)) return std::nullopt;
      // This span is only checked against the subsection length; it adds no range.
      if (b != 0 && !fits(a, b, l)) return std::nullopt;
    }
  } else if (version == 2) {
    auto d = single_column_dim(kv);
    // A zero dimension would make the row size a zero divisor below.
    if (!d || *d == 0 || mul(4, *d) == UINT64_MAX) return std::nullopt;
    const uint64_t row = 4 * *d;
    if (!fits(add(D, mul(24, n)), 4, L)) return std::nullopt;
    out.push_back({R, 32});
    out.push_back({R + D, 24 * n + 4});
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* e = r + D + 24 * i;
      const uint64_t o = u64_at(e, 4), l = u64_at(e, 12);
      auto clusters = [row](uint64_t p, uint64_t x) -> std::optional<uint64_t> {
        // Version 2 derives the count from the gap between the two offsets, at 4 bytes per
        // dimension. For dimension 768 a row is 3072 bytes, so p = 56 and x = 6200 give 6144 /
        // 3072 = 2 clusters; a gap that is not a whole number of rows is refused.
        if (x < p || (x - p) % row != 0) return std::nullopt;
        return (x - p) / row;
      };
      if (!subsection_ranges(r, R, L, o, l, clusters, out)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return merge_ranges(std::move(out));
}

std::optional<std::vector<ByteRange>> fts_ranges(std::span<const uint8_t> file, ByteRange fts) {
  const uint64_t R = fts.offset, L = fts.length;
  if (!fits(R, L, file.size()) || L < 56) return std::nullopt;
  const uint8_t* r = file.data() + R;
  const uint64_t m = u32_at(r, 12);
  const uint64_t D = u64_at(r, 40);
  if (!fits(add(D, mul(16, m)), 4, L)) return std::nullopt;
  return merge_ranges({{R, 56}, {R + D, 16 * m + 4}});
}

void copy_small(std::span<const uint8_t> file, const std::vector<ByteRange>& ranges,
                std::vector<manifest::OpenBlobPiece>& blob, bool& overrun) {
  for (const auto& rg : ranges) {
    // The limit applies after merging: two touching 3 MiB ranges have become one of 6 MiB and are
    // not copied.
    if (rg.length > kInlineRangeLimit) continue;  // listed, not copied
    if (!fits(rg.offset, rg.length, file.size())) {
      overrun = true;
      return;
    }
    auto s = file.subspan(rg.offset, rg.length);
    blob.push_back({rg.offset, std::vector<uint8_t>(s.begin(), s.end())});
  }
}

}  // namespace

std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.length == 0; });
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.offset <= add(out.back().offset, out.back().length)) {
      auto& last = out.back();
      // The larger length wins because a range may lie inside the previous one: {0, 100} followed
      // by {10, 20} stays {0, 100}, while {0, 32} and {32, 10} become {0, 42}.
      last.length = std::max(last.length, add(r.offset, r.length) - last.offset);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::optional<manifest::SubsectionOffsets> build_subsection_offsets(const ShardOutput& shard) {
  std::span<const uint8_t> file(shard.bytes.data(), shard.bytes.size());
  auto kv = superfile::format::footer::read_kv_metadata(file);
  if (!kv) return std::nullopt;
  manifest::SubsectionOffsets out;
  out.total_size = file.size();
  out.vec = region(*kv, "krv.vec.offset", "krv.vec.length");
  out.fts = region(*kv, "krv.fts.offset", "krv.fts.length");
  // Cell-posting regions are opened whole by their own reader: nothing to pre-read.
  if (superfile::reader::vector_layout_from_kv(*kv) == superfile::builder::VectorLayout::CellPosting) return out;
  // A region whose walk fails keeps its recorded offset and length with an empty range list, and
  // does not affect the other region.
  if (out.vec)
    if (auto r = vector_ranges(file, *out.vec, *kv)) out.vec_open_ranges = std::move(*r);
  if (out.fts)
    if (auto r = fts_ranges(file, *out.fts)) out.fts_open_ranges = std::move(*r);

  std::vector<manifest::OpenBlobPiece> blob;
  blob.reserve(1 + out.vec_open_ranges.size() + out.fts_open_ranges.size());
  if (out.total_size != 0) {
    // A file shorter than the tail is copied whole; one of 100000 bytes gives a piece starting at
    // 34464.
    const uint64_t t = std::min<uint64_t>(out.total_size, kInlineTailBytes);
    auto s = file.subspan(out.total_size - t, t);
    blob.push_back({out.total_size - t, std::vector<uint8_t>(s.begin(), s.end())});
  }
  bool overrun = false;
  copy_small(file, out.vec_open_ranges, blob, overrun);
  if (!overrun) copy_small(file, out.fts_open_ranges, blob, overrun);
  // The copies are stored only as a complete set; after an overrun they are dropped, tail
  // included, but the range lists remain.
  if (!overrun) out.open_blob = std::move(blob);
  return out;
}

}  // namespace korvel::supertable::writer
