#include "superfile/reader/fts_lazy_open.h"

#include <fmt/format.h>

#include <cstring>

#include "superfile/fts/region.h"

namespace korvel::superfile::reader {

using error::FtsError;
using error::ReadError;

namespace {

uint32_t u32_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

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
  const uint8_t* h = header.data();
  if (std::memcmp(h, rg::kMagic, 8) != 0)
    return unexpected(FtsError::from_read(ReadError::bad_magic(
        "fts", std::vector<uint8_t>(rg::kMagic, rg::kMagic + 8), std::vector<uint8_t>(h, h + 8))));
  const uint32_t version = u32_at(h + 8);
  if (version < rg::kVersionNoDocMap) return unexpected(FtsError::index_too_old(version));
  if (version > rg::kVersionDocMap)
    return unexpected(FtsError::from_read(ReadError::unsupported_version(fmt::format("fts section version {}", version))));
  const uint64_t columns = u32_at(h + 12);
  const uint64_t dir = static_cast<uint64_t>(u32_at(h + 40)) | (static_cast<uint64_t>(u32_at(h + 44)) << 32);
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
