// Lazy open of a vector region: fetch only the structural ranges, install them as
// prefetched chunks in front of the region source, then run the eager open over them.
// Also the budget charge of a probe's cold fetch.
#include <fmt/format.h>

#include <future>

#include "runtime_bridge.h"
#include "utils/crc32c.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/vector_region.h"

namespace korvel::superfile::vector::reader {

using error::ReadError;
using lazy_source::LazyByteSource;
using lazy_source::PrefetchedSource;
namespace ck = utils::checksum;

namespace {

VecError malformed(std::string t) { return VecError::from_read(ReadError::malformed(std::move(t))); }

const std::vector<uint8_t> kRegionMagicBytes(kVectorRegionMagic, kVectorRegionMagic + 8);
const std::vector<uint8_t> kSubMagicBytes(kIvfSubsectionMagic, kIvfSubsectionMagic + 8);

VecResult<Bytes> fetch(const LazyByteSource& src, uint64_t start, uint64_t len, std::string context) {
  auto r = src.range(start, len);
  if (!r) return unexpected(VecError::range_fetch(std::move(context), r.error()));
  return std::move(*r);
}

VecResult<std::shared_ptr<const VectorReader>> open_lazy_multi_cell(
    const Bytes& header, std::shared_ptr<const LazyByteSource> src, uint64_t size, std::string_view columns_json,
    bool verify) {
  const RegionHeader h = *decode_region_header(header.span());
  const uint64_t n = h.count;
  uint64_t end;
  if (__builtin_add_overflow(h.dir_offset, 24 * n, &end) || end >= UINT64_MAX - 3)
    return unexpected(malformed(fmt::format("vector directory offset+size overflow (dir_offset={})", h.dir_offset)));
  if (end + 4 > size) return unexpected(malformed(fmt::format("lazy multi-cell: directory end {} exceeds blob size {}", end + 4, size)));
  auto pre = std::make_shared<PrefetchedSource>(src);
  if (verify) {
    KORVEL_TRY_ASSIGN(Bytes all, fetch(*src, 0, size, "lazy multi-cell: full-blob CRC fetch"));
    pre->install(0, std::move(all));
    return VectorReader::open_multi_cell_with_source(Source::lazy(pre), columns_json, true, header.span());
  }
  KORVEL_TRY_ASSIGN(Bytes dir, fetch(*src, h.dir_offset, 24 * n + 4, "lazy multi-cell: directory fetch"));
  if (dir.size() < 24 * n + 4) return unexpected(malformed("lazy multi-cell: short directory read"));
  if (ck::crc32c(dir.span().first(24 * n)) != read_u32_le(dir.span().subspan(24 * n)))
    return unexpected(VecError::from_read(ReadError::checksum_mismatch("vector/cell_directory", "")));
  pre->install(0, header);
  pre->install(h.dir_offset, dir);
  auto configs = parse_vector_columns_json(columns_json);
  if (!configs) return unexpected(malformed(fmt::format("krv.vec.columns JSON: {}", configs.error())));
  if (configs->size() != 1 || configs->front().dim == 0)
    return unexpected(malformed("multi-cell blob requires exactly one logical column"));
  const uint64_t dim = configs->front().dim;
  for (uint64_t i = 0; i < n; ++i) {
    const RegionCellEntry e = *decode_region_v2_entry(dir.span().subspan(24 * i));
    if (e.length < 60) return unexpected(malformed(fmt::format("multi-cell subsection {} too short ({} bytes)", i, e.length)));
    KORVEL_TRY_ASSIGN(Bytes sh, fetch(*src, e.offset, 56, fmt::format("lazy multi-cell: sub-header {}", i)));
    auto sub = decode_ivf_subsection_header(sh.span());
    if (!sub) return unexpected(malformed(fmt::format("multi-cell subsection {} too short ({} bytes)", i, sh.size())));
    pre->install(e.offset, sh);
    if (sub->cluster_idx_off < sub->centroids_off)
      return unexpected(malformed(fmt::format("multi-cell subsection {}: cluster_idx_off precedes centroids_off", i)));
    const uint64_t cregion = sub->cluster_idx_off - sub->centroids_off;
    if (dim > UINT64_MAX / 4 || cregion % (4 * dim) != 0)
      return unexpected(malformed(fmt::format("multi-cell subsection {}: centroids region not divisible by dim*4", i)));
    const uint64_t k = cregion / (4 * dim);
    if (k > 0) {
      // A cluster index longer than its subsection cannot be real: refuse before asking
      // for (and allocating) it.
      uint64_t at;
      if (k > (UINT64_MAX / 8) || __builtin_add_overflow(e.offset, sub->cluster_idx_off, &at) ||
          sub->cluster_idx_off > e.length || 8 * k > e.length - sub->cluster_idx_off)
        return unexpected(malformed(fmt::format("multi-cell subsection {}: cluster index runs past the subsection", i)));
      KORVEL_TRY_ASSIGN(Bytes idx, fetch(*src, at, 8 * k, fmt::format("lazy multi-cell: cluster index {}", i)));
      pre->install(at, std::move(idx));
    }
  }
  return VectorReader::open_multi_cell_with_source(Source::lazy(pre), columns_json, false, header.span());
}

}  // namespace

VecResult<std::shared_ptr<const VectorReader>> VectorReader::open_lazy(std::shared_ptr<const LazyByteSource> src,
                                                                      std::string_view columns_json, bool verify) {
  const uint64_t size = src->size();
  if (size < 36) return unexpected(VecError::from_read(ReadError::missing_kv("vector blob header")));
  KORVEL_TRY_ASSIGN(Bytes header, fetch(*src, 0, 32, "lazy open: outer header fetch"));
  auto h = decode_region_header(header.span());
  if (!h) return unexpected(malformed("lazy open: short outer header read"));
  if (!h->magic_ok())
    return unexpected(VecError::from_read(ReadError::bad_magic(
        "vector", kRegionMagicBytes, std::vector<uint8_t>(header.data(), header.data() + 8))));
  if (h->version != 1 && h->version != 2)
    return unexpected(VecError::from_read(ReadError::unsupported_version(fmt::format("vector blob version {}", h->version))));
  if (h->version == 2) return open_lazy_multi_cell(header, src, size, columns_json, verify);

  const uint64_t n = h->count;
  KORVEL_TRY_ASSIGN(auto bounds, checked_dir_bounds(h->dir_offset, n, 64));
  if (bounds.second > size)
    return unexpected(malformed(fmt::format("lazy open: directory end {} exceeds blob size {}", bounds.second, size)));
  KORVEL_TRY_ASSIGN(Bytes dir, fetch(*src, h->dir_offset, bounds.first + 4, "lazy open: directory fetch"));
  if (dir.size() < bounds.first + 4) return unexpected(malformed("lazy open: short directory read"));
  if (ck::crc32c(dir.span().first(bounds.first)) != read_u32_le(dir.span().subspan(bounds.first)))
    return unexpected(VecError::from_read(ReadError::checksum_mismatch("vector/directory", "")));
  auto pre = std::make_shared<PrefetchedSource>(src);
  pre->install(0, header);
  pre->install(h->dir_offset, dir);
  struct ColRec {
    uint64_t offset, length;
    uint32_t n_clusters, meta_off, meta_len;
  };
  std::vector<ColRec> recs;
  recs.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const RegionColumnEntry e = *decode_region_v1_entry(dir.span().subspan(64 * i));
    if (e.length < 60) return unexpected(malformed(fmt::format("subsection {} too short ({} bytes)", i, e.length)));
    uint64_t end;
    if (__builtin_add_overflow(e.offset, e.length, &end) || end > size)
      return unexpected(malformed(fmt::format("subsection {} runs past blob", i)));
    if (e.codec_meta_len != 0 &&
        (e.codec_meta_off < 56 || uint64_t(e.codec_meta_off) + e.codec_meta_len > e.length - 4))
      return unexpected(malformed(fmt::format("subsection {} directory codec_meta range [{}..{}) outside subsection body length {}",
                                              i, e.codec_meta_off, uint64_t(e.codec_meta_off) + e.codec_meta_len,
                                              e.length - 4)));
    recs.push_back({e.offset, e.length, e.n_clusters, e.codec_meta_off, e.codec_meta_len});
  }
  // All sub-header reads in flight at once, consumed in column order.
  std::vector<std::future<Result<Bytes, lazy_source::LazyByteSourceError>>> futs;
  futs.reserve(n);
  for (const auto& r : recs) {
    auto p = std::make_shared<std::promise<Result<Bytes, lazy_source::LazyByteSourceError>>>();
    futs.push_back(p->get_future());
    runtime_bridge::shared_io_runtime().submit([p, src, off = r.offset] { p->set_value(src->range(off, 56)); });
  }
  std::vector<Bytes> headers;
  std::optional<VecError> failed;
  for (uint64_t i = 0; i < n; ++i) {
    auto r = futs[i].get();  // every read is joined before returning: nothing outlives the call
    if (!r && !failed) failed = VecError::range_fetch(fmt::format("lazy open: subsection {} sub-header fetch", i), r.error());
    if (r) headers.push_back(std::move(*r));
  }
  if (failed) return unexpected(*failed);
  for (uint64_t i = 0; i < n; ++i) {
    const ColRec& r = recs[i];
    auto sub = decode_ivf_subsection_header(headers[i].span());
    if (!sub || !sub->magic_ok())
      return unexpected(VecError::from_read(ReadError::bad_magic(
          "vector/subsection", kSubMagicBytes,
          std::vector<uint8_t>(headers[i].data(), headers[i].data() + std::min<size_t>(8, headers[i].size())))));
    pre->install(r.offset, headers[i]);
    if (sub->per_cluster_blocks_off > r.length)
      return unexpected(malformed(fmt::format("subsection {} per_cluster_blocks_off {} exceeds subsection length {}", i,
                                              sub->per_cluster_blocks_off, r.length)));
    if (sub->codec_meta_size == 0) {
      if (r.meta_off != 0 || r.meta_len != 0)
        return unexpected(malformed(fmt::format("subsection {} has zero codec_meta_size but directory declares off={} len={}",
                                                i, r.meta_off, r.meta_len)));
      continue;
    }
    uint64_t derived, derived_end;
    if (__builtin_add_overflow(sub->cluster_idx_off, 8ull * r.n_clusters, &derived) ||
        __builtin_add_overflow(derived, uint64_t(sub->codec_meta_size), &derived_end) ||
        derived_end > sub->per_cluster_blocks_off || (sub->per_cluster_blocks_off - derived_end) % 16 != 0)
      return unexpected(malformed(fmt::format(
          "subsection {} codec_meta_size {} does not end at or a whole number of stable-`_id`s before "
          "per_cluster_blocks_off {}",
          i, sub->codec_meta_size, sub->per_cluster_blocks_off)));
    if (r.meta_off != derived || r.meta_len != sub->codec_meta_size)
      return unexpected(malformed(fmt::format(
          "subsection {} directory codec_meta range off={} len={} does not match subheader-derived off={} len={}", i,
          r.meta_off, r.meta_len, derived, sub->codec_meta_size)));
  }
  return open_with_source(Source::lazy(pre), columns_json, verify);
}

VecResult<std::optional<memory::Reservation>> reserve_cold_fetch(
    const Source& source, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
    const std::shared_ptr<memory::ConnectionMemoryBudget>& budget) {
  if (!budget || ranges.empty()) return std::optional<memory::Reservation>();
  uint64_t total = 0;
  for (auto [s, e] : ranges) {
    if (e <= s) continue;
    if (source.try_get_range_sync(s, e)) continue;
    const uint64_t len = e - s;
    total = len > UINT64_MAX - total ? UINT64_MAX : total + len;
  }
  if (total == 0) return std::optional<memory::Reservation>();
  auto r = budget->try_reserve(total);
  if (!r) return unexpected(VecError::over_budget("vector search, " + r.error().to_string()));
  return std::optional<memory::Reservation>(std::move(*r));
}

}  // namespace korvel::superfile::vector::reader
