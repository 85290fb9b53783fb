// Lazy open of a vector region: fetch only the structural ranges, install them as
// prefetched chunks in front of the region source, then run the eager open over them.
// Also the budget charge of a probe's cold fetch.
#include <fmt/format.h>

#include <future>

#include "runtime_bridge.h"
#include "utils/crc32c.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/reader/vector_reader_build.h"
#include "superfile/vector/vector_region.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::vector::reader {

using error::ReadError;
using lazy_source::LazyByteSource;
using lazy_source::PrefetchedSource;
namespace ck = utils::checksum;

namespace {



// Turns a source failure into a range_fetch error carrying `context`. The length of what came back
// is not compared with `len` here, so fetch_directory tests it before indexing.
VecResult<Bytes> fetch(const LazyByteSource& src, uint64_t start, uint64_t len, std::string context) {
  auto r = src.range(start, len);
  if (!r) return unexpected(VecError::range_fetch(std::move(context), r.error()));
  return std::move(*r);
}

// The directory bytes (with their CRC) of a region whose header passed its checks.
// `what` opens the texts of its refusals ("lazy open" or "lazy multi-cell").
VecResult<Bytes> fetch_directory(const LazyByteSource& src, const RegionHeader& h, std::string_view what,
                                 std::string_view section) {
  auto bounds = check_region_directory(h);
  if (!bounds) return unexpected(VecError::malformed(bounds.error()));
  // Tested before the fetch, so a header that claims an oversized directory is refused without
  // asking the source for it.
  if (bounds->end > src.size())
    return unexpected(
        VecError::malformed(fmt::format("{}: directory end {} exceeds blob size {}", what, bounds->end, src.size())));
  const uint64_t len = bounds->len;
  KORVEL_TRY_ASSIGN(Bytes dir, fetch(src, h.dir_offset, len + 4, fmt::format("{}: directory fetch", what)));
  // The CRC is read at offset len, so all len + 4 bytes must be present before the next step
  // touches them.
  if (dir.size() < len + 4) return unexpected(VecError::malformed(fmt::format("{}: short directory read", what)));
  // The stored CRC is the little-endian u32 right after the directory and covers only the len
  // bytes before it. It is checked whatever `verify` says, because the later fetch offsets come
  // from these entries.
  if (ck::crc32c(dir.span().first(len)) != utils::le::u32_at(dir.span(), len))
    return unexpected(VecError::from_read(ReadError::checksum_mismatch(std::string(section), "")));
  return dir;
}

// Opens a version-2 region. With verify the whole blob is fetched as one chunk and the eager open
// checks it; otherwise only the header, directory, sub-headers and cluster indexes are installed,
// and the eager open runs over those chunks with verification off.
VecResult<std::shared_ptr<const VectorReader>> open_lazy_multi_cell(
    const Bytes& header, const RegionHeader& h, std::shared_ptr<const LazyByteSource> src, std::string_view columns_json,
    bool verify) {
  const uint64_t size = src->size();
  auto pre = std::make_shared<PrefetchedSource>(src);
  auto bounds = check_region_directory(h);
  if (!bounds) return unexpected(VecError::malformed(bounds.error()));
  if (bounds->end > size)
    return unexpected(
        VecError::malformed(fmt::format("lazy multi-cell: directory end {} exceeds blob size {}", bounds->end, size)));
  if (verify) {
    KORVEL_TRY_ASSIGN(Bytes all, fetch(*src, 0, size, "lazy multi-cell: full-blob CRC fetch"));
    pre->install(0, std::move(all));
    return VectorReader::open_multi_cell_with_source(Source::lazy(pre), columns_json, true, header.span());
  }
  KORVEL_TRY_ASSIGN(Bytes dir, fetch_directory(*src, h, "lazy multi-cell", "vector/cell_directory"));
  pre->install(0, header);
  pre->install(h.dir_offset, dir);
  auto configs = parse_vector_columns_json(columns_json);
  if (!configs) return unexpected(VecError::malformed(fmt::format("krv.vec.columns JSON: {}", configs.error())));
  // A zero dim is refused here because the centroid arithmetic below divides by 4 * dim.
  if (configs->size() != 1 || configs->front().dim == 0)
    return unexpected(VecError::malformed("multi-cell blob requires exactly one logical column"));
  const uint64_t dim = configs->front().dim;
  RegionCellEntry prev;
  // Running end of what has been laid out so far: first the directory plus its 4-byte CRC, then
  // the end of each accepted cell. The entry check gets it for every cell and check_region_end
  // gets the final value.
  uint64_t next_offset = h.dir_offset + region_directory_len(h) + 4;
  for (uint64_t i = 0; i < h.count; ++i) {
    const RegionCellEntry e = *decode_region_v2_entry(dir.span().subspan(kRegionV2EntryLen * i));
    // Refused before the 56-byte sub-header read below, which therefore stays inside the cell's
    // own length.
    if (e.length < 60)
      return unexpected(VecError::malformed(fmt::format("multi-cell subsection {} too short ({} bytes)", i, e.length)));
    if (auto err = check_region_v2_entry(e, i, i > 0 ? &prev : nullptr, next_offset, size))
      return unexpected(VecError::malformed(*err));
    prev = e;
    next_offset = e.offset + e.length;
    KORVEL_TRY_ASSIGN(Bytes sh, fetch(*src, e.offset, 56, fmt::format("lazy multi-cell: sub-header {}", i)));
    auto sub = decode_ivf_subsection_header(sh.span());
    if (!sub)
      return unexpected(
          VecError::malformed(fmt::format("multi-cell subsection {} too short ({} bytes)", i, sh.size())));
    pre->install(e.offset, sh);
    // These offsets are unsigned: without this test the subtraction below would wrap to a huge
    // region size.
    if (sub->cluster_idx_off < sub->centroids_off)
      return unexpected(
          VecError::malformed(fmt::format("multi-cell subsection {}: cluster_idx_off precedes centroids_off", i)));
    const uint64_t cregion = sub->cluster_idx_off - sub->centroids_off;
    // The overflow test comes first so that 4 * dim is exact in the remainder. With dim 16 a
    // centroid takes 64 bytes, so a 640-byte region gives k = 10 and an 80-byte cluster index,
    // while 650 bytes is refused.
    if (dim > UINT64_MAX / 4 || cregion % (4 * dim) != 0)
      return unexpected(
          VecError::malformed(fmt::format("multi-cell subsection {}: centroids region not divisible by dim*4", i)));
    const uint64_t k = cregion / (4 * dim);
    if (k > 0) {
      // A cluster index longer than its subsection cannot be real: refuse before asking
      // for (and allocating) it.
      if (k > (UINT64_MAX / 8) || sub->cluster_idx_off > e.length || 8 * k > e.length - sub->cluster_idx_off)
        return unexpected(
            VecError::malformed(fmt::format("multi-cell subsection {}: cluster index runs past the subsection", i)));
      // cluster_idx_off counts from the start of the subsection, whereas fetches and installed
      // chunks use blob offsets.
      const uint64_t at = e.offset + sub->cluster_idx_off;
      KORVEL_TRY_ASSIGN(Bytes idx, fetch(*src, at, 8 * k, fmt::format("lazy multi-cell: cluster index {}", i)));
      pre->install(at, std::move(idx));
    }
  }
  if (auto err = check_region_end(next_offset, size)) return unexpected(VecError::malformed(*err));
  return VectorReader::open_multi_cell_with_source(Source::lazy(pre), columns_json, false, header.span());
}

// Every sub-header read in flight at once; all are joined before returning, so nothing
// outlives the call.
VecResult<std::vector<Bytes>> fetch_sub_headers(std::shared_ptr<const LazyByteSource> src,
                                                std::span<const RegionColumnEntry> entries) {
  // Futures are kept in entry order, so on success headers[i] belongs to entries[i] whichever read
  // finishes first.
  std::vector<std::future<Result<Bytes, lazy_source::LazyByteSourceError>>> futs;
  futs.reserve(entries.size());
  for (const auto& e : entries) {
    auto p = std::make_shared<std::promise<Result<Bytes, lazy_source::LazyByteSourceError>>>();
    futs.push_back(p->get_future());
    // The job holds its own references to the promise and the source and a copy of the offset, so
    // it depends on no loop variable.
    runtime_bridge::shared_io_runtime().submit([p, src, off = e.offset] { p->set_value(src->range(off, 56)); });
  }
  std::vector<Bytes> headers;
  std::optional<VecError> failed;
  // The loop goes on after a failure so that every read is waited for. The error returned is that
  // of the lowest failing index, not the earliest in time; the headers gathered are then dropped,
  // since their positions no longer match the entries.
  for (uint64_t i = 0; i < futs.size(); ++i) {
    auto r = futs[i].get();
    if (!r && !failed) failed = VecError::range_fetch(fmt::format("lazy open: subsection {} sub-header fetch", i), r.error());
    if (r) headers.push_back(std::move(*r));
  }
  if (failed) return unexpected(*failed);
  return headers;
}

}  // namespace

// Reads the header, hands version 2 to open_lazy_multi_cell, and for version 1 gathers the
// directory and sub-headers before running the eager open over them. Structural errors found on
// the way are returned before that open starts.
VecResult<std::shared_ptr<const VectorReader>> VectorReader::open_lazy(std::shared_ptr<const LazyByteSource> src,
                                                                      std::string_view columns_json, bool verify) {
  const uint64_t size = src->size();
  if (size < 36) return unexpected(VecError::from_read(ReadError::missing_kv("vector blob header")));
  KORVEL_TRY_ASSIGN(Bytes header, fetch(*src, 0, 32, "lazy open: outer header fetch"));
  auto h = decode_region_header(header.span());
  if (!h) return unexpected(VecError::malformed("lazy open: short outer header read"));
  if (!h->magic_ok())
    return unexpected(VecError::from_read(ReadError::bad_magic(
        "vector", kRegionMagicBytes, std::vector<uint8_t>(header.data(), header.data() + 8))));
  if (h->version != 1 && h->version != 2)
    return unexpected(VecError::from_read(ReadError::unsupported_version(fmt::format("vector blob version {}", h->version))));
  if (h->version == 2) return open_lazy_multi_cell(header, *h, src, columns_json, verify);

  KORVEL_TRY_ASSIGN(Bytes dir, fetch_directory(*src, *h, "lazy open", "vector/directory"));
  auto pre = std::make_shared<PrefetchedSource>(src);
  pre->install(0, header);
  pre->install(h->dir_offset, dir);
  std::vector<RegionColumnEntry> entries;
  entries.reserve(h->count);
  uint64_t next_offset = h->dir_offset + region_directory_len(*h) + 4;
  // The whole directory is checked before any sub-header is requested, so a bad entry costs no
  // further reads. next_offset carries the end of one subsection to the check of the next.
  for (uint64_t i = 0; i < h->count; ++i) {
    const RegionColumnEntry e = *decode_region_v1_entry(dir.span().subspan(kRegionV1EntryLen * i));
    if (e.length < 60)
      return unexpected(VecError::malformed(fmt::format("subsection {} too short ({} bytes)", i, e.length)));
    if (auto err = check_region_v1_entry(e, i, next_offset, size)) return unexpected(VecError::malformed(*err));
    next_offset = e.offset + e.length;
    entries.push_back(e);
  }
  if (auto err = check_region_end(next_offset, size)) return unexpected(VecError::malformed(*err));
  KORVEL_TRY_ASSIGN(std::vector<Bytes> headers, fetch_sub_headers(src, entries));
  for (uint64_t i = 0; i < entries.size(); ++i) {
    const RegionColumnEntry& e = entries[i];
    auto sub = decode_ivf_subsection_header(headers[i].span());
    // A sub-header too short to decode is reported as bad magic too, which is why the copied bytes
    // are capped at what actually arrived.
    if (!sub || !sub->magic_ok())
      return unexpected(VecError::from_read(ReadError::bad_magic(
          "vector/subsection", kSubMagicBytes,
          std::vector<uint8_t>(headers[i].data(), headers[i].data() + std::min<size_t>(8, headers[i].size())))));
    pre->install(e.offset, headers[i]);
    if (sub->per_cluster_blocks_off > e.length)
      return unexpected(
          VecError::malformed(fmt::format("subsection {} per_cluster_blocks_off {} exceeds subsection length {}", i,
                                          sub->per_cluster_blocks_off, e.length)));
    if (auto err = check_region_v1_meta(e, i, *sub)) return unexpected(VecError::malformed(*err));
  }
  return open_with_source(Source::lazy(pre), columns_json, verify);
}

// Charges the budget for the bytes of `ranges` that the source cannot supply at once. Returns an
// empty optional when there is no budget or nothing to fetch. With [0, 100) at hand and [100, 300)
// and [300, 350) not, 250 bytes are reserved; overlapping ranges are counted once for each.
VecResult<std::optional<memory::Reservation>> reserve_cold_fetch(
    const Source& source, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
    const std::shared_ptr<memory::ConnectionMemoryBudget>& budget) {
  if (!budget || ranges.empty()) return std::optional<memory::Reservation>();
  uint64_t total = 0;
  for (auto [s, e] : ranges) {
    // Skips empty and inverted ranges, for which e - s would be zero or wrap.
    if (e <= s) continue;
    if (source.try_get_range_sync(s, e)) continue;
    const uint64_t len = e - s;
    // Saturates instead of wrapping: a wrapped sum could come out small and be granted for a huge
    // fetch.
    total = len > UINT64_MAX - total ? UINT64_MAX : total + len;
  }
  if (total == 0) return std::optional<memory::Reservation>();
  auto r = budget->try_reserve(total);
  if (!r) return unexpected(VecError::over_budget("vector search, " + r.error().to_string()));
  // The reservation moves to the caller, who decides how long it is held.
  return std::optional<memory::Reservation>(std::move(*r));
}

}  // namespace korvel::superfile::vector::reader
