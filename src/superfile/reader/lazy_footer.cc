/*
 * Finds and decodes the Parquet metadata at the end of a file, working backwards from the closing
 * magic and the length before it. The file size is returned too, for bounds checks on regions.
 */
#include "superfile/reader/lazy_footer.h"

#include <cstring>

namespace korvel::superfile::reader {

namespace ft = format::footer;

Result<LazyFooter, ft::FooterError> read_parquet_metadata_lazy(const lazy_source::LazyByteSource& source) {
  auto tail = source.tail(kFooterTailRead);
  if (!tail) return unexpected(ft::FooterError::lazy_source(std::move(tail.error())));
  const uint64_t size = tail->size;
  const Bytes& t = tail->bytes;
  if (size < 12 || t.size() < 12) return unexpected(ft::FooterError::malformed("not a Parquet file (too short)"));
  const uint8_t* end = t.data() + t.size();
  if (std::memcmp(end - 4, "PAR1", 4) != 0)
    return unexpected(ft::FooterError::malformed("not a Parquet file (missing PAR1)"));
  const uint64_t m = static_cast<uint64_t>(end[-8]) | (static_cast<uint64_t>(end[-7]) << 8) |
                     (static_cast<uint64_t>(end[-6]) << 16) | (static_cast<uint64_t>(end[-5]) << 24);
  // Keeps the subtraction below from wrapping around zero.
  if (m + 8 > size) return unexpected(ft::FooterError::malformed("footer length out of range"));
  const uint64_t start = size - 8 - m;
  const uint64_t tail_start = size - t.size();
  Bytes meta;
  // With a 100000-byte file the tail starts at 34464. Metadata of 1000 bytes starts at 98992 and
  // is sliced from the tail at 64528; metadata of 70000 bytes starts at 29992 and needs its own
  // read.
  if (start >= tail_start) {
    meta = t.slice(static_cast<size_t>(start - tail_start), static_cast<size_t>(m));
  } else {
    auto r = source.range(start, m);
    if (!r) return unexpected(ft::FooterError::lazy_source(std::move(r.error())));
    meta = std::move(*r);
  }
  KORVEL_TRY_ASSIGN(ft::FileMetadata md, ft::FileMetadata::decode(meta.span()));
  return LazyFooter{std::move(md), size};
}

}  // namespace korvel::superfile::reader
