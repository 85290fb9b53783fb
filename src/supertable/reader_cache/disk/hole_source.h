// Holed copies: a local file of the superfile's full length holding every byte but its
// vector blob (a hole of the sparse file), served through HoleFallbackSource: bytes
// outside the hole from the memory map, bytes inside it from a block-cached source that
// reads them from storage on first use. The vector blob is located by the footer keys
// "krv.vec.offset" and "krv.vec.length".
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "superfile/byte_source.h"
#include "supertable/reader_cache/disk/disk_cache_error.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}
namespace korvel::supertable::reader_cache {
class BlockCachedSource;
}

namespace korvel::supertable::reader_cache::disk::fetch {

using VectorRange = std::optional<std::pair<uint64_t, uint64_t>>;  // (offset, length > 0)

// The two keys as unsigned decimals ("+" allowed); none unless both parse and the
// length is not 0.
VectorRange vector_blob_range_in(const std::map<std::string, std::string>& kv);
// From an open reader's footer metadata; none when it cannot be read.
VectorRange vector_blob_range(const superfile::reader::SuperfileReader& reader);
// From a whole (or holed) file's footer in memory; an unreadable footer is an error.
Result<VectorRange, DiskCacheError> vector_blob_range_of_bytes(const Bytes& file);

class HoleFallbackSource final : public superfile::lazy_source::LazyByteSource {
 public:
  using Error = superfile::lazy_source::LazyByteSourceError;
  HoleFallbackSource(std::shared_ptr<const superfile::lazy_source::LazyByteSource> local,
                     std::shared_ptr<BlockCachedSource> fallback, uint64_t blob_offset, uint64_t blob_len);
  uint64_t size() const override { return local_->size(); }
  Result<Bytes, Error> range(uint64_t start, uint64_t len) const override;
  // None across a hole edge: the caller then reads asynchronously.
  std::optional<Bytes> try_get_range_sync(uint64_t start, uint64_t len) const override;
  // The hole's reads fill the block cache behind it; the rest is local already.
  bool keeps_what_it_reads() const override { return fallback_->keeps_what_it_reads(); }

 private:
  std::shared_ptr<const superfile::lazy_source::LazyByteSource> local_;
  std::shared_ptr<BlockCachedSource> fallback_;
  uint64_t blob_offset_;
  uint64_t blob_end_;  // saturating
};

}  // namespace korvel::supertable::reader_cache::disk::fetch
