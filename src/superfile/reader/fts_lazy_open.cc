#include "superfile/reader/fts_lazy_open.h"

#include <fmt/format.h>

#include "superfile/fts/region.h"

namespace korvel::superfile::reader {

using error::FtsError;
using error::ReadError;

namespace {

Result<Bytes, FtsError> fetch(const lazy_source::LazyByteSource& src, const char* what, uint64_t start,
                              uint64_t end) {
  auto r = src.range(start, end > start ? end - start : 0);
  if (!r) return unexpected(FtsError::range_fetch(what, std::move(r.error())));
  return std::move(*r);
}

}  // namespace

Result<fts::reader::FtsReader, FtsError> open_fts_lazy(std::shared_ptr<const lazy_source::LazyByteSource> window,
                                                       std::string_view columns_json, bool verify_crc) {
  namespace rg = fts::region;
  const uint64_t size = window->size();
  KORVEL_TRY_ASSIGN(Bytes header, fetch(*window, "fts header", 0, std::min<uint64_t>(size, rg::kHeaderLen)));
  if (header.size() < rg::kHeaderLen) return unexpected(FtsError::from_read(ReadError::missing_kv("fts header")));
  if (!rg::RegionHeader::has_magic(header.span()))
    return unexpected(FtsError::from_read(ReadError::bad_magic(
        "fts", std::vector<uint8_t>(rg::kMagic, rg::kMagic + 8), std::vector<uint8_t>(header.data(), header.data() + 8))));
  const rg::RegionHeader h = *rg::RegionHeader::decode(header.span());
  if (h.version < rg::kVersionNoDocMap) return unexpected(FtsError::index_too_old(h.version));
  if (h.version > rg::kVersionDocMap)
    return unexpected(FtsError::from_read(ReadError::unsupported_version(fmt::format("fts section version {}", h.version))));
  const uint64_t columns = h.n_columns;
  const uint64_t dir = h.doc_lengths_offset;
  const uint64_t dir_end = std::min(size, lazy_source::sat_end(dir, 16 * columns + 4));
  KORVEL_TRY_ASSIGN(Bytes directory, fetch(*window, "fts/doc_lengths_dir", dir, dir_end));
  auto pre = std::make_shared<lazy_source::PrefetchedSource>(window);
  pre->install(0, std::move(header));
  pre->install(dir, std::move(directory));
  return fts::reader::FtsReader::open_with_source(
      lazy_source::Source::lazy(std::shared_ptr<const lazy_source::LazyByteSource>(std::move(pre))), columns_json,
      verify_crc);
}

}  // namespace korvel::superfile::reader
