#include "superfile/reader/fts_lazy_open.h"

#include <fmt/format.h>

#include "superfile/fts/region.h"

namespace korvel::superfile::reader {

using error::FtsError;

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
  auto pre = std::make_shared<lazy_source::PrefetchedSource>(window);
  // The region open below is the one judge of the header; only a header it will accept
  // tells where the directory lies.
  const auto h = rg::RegionHeader::decode(header.span());
  const bool sound = h && rg::RegionHeader::has_magic(header.span()) && h->version >= rg::kVersionNoDocMap &&
                     h->version <= rg::kVersionDocMap;
  if (sound) {
    // A directory past the region's end fails this fetch, before the open sees it.
    const uint64_t dir = h->doc_lengths_offset;
    const uint64_t dir_end = std::min(size, lazy_source::sat_end(dir, 16 * uint64_t{h->n_columns} + 4));
    KORVEL_TRY_ASSIGN(Bytes directory, fetch(*window, "fts/doc_lengths_dir", dir, dir_end));
    pre->install(dir, std::move(directory));
  }
  pre->install(0, std::move(header));
  return fts::reader::FtsReader::open_with_source(
      lazy_source::Source::lazy(std::shared_ptr<const lazy_source::LazyByteSource>(std::move(pre))), columns_json,
      verify_crc);
}

}  // namespace korvel::superfile::reader
