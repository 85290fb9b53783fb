/*
 * Locates the footer at the end of an in-memory Parquet file, decodes it and works out which byte
 * ranges its region keys name. read_file_metadata cuts out the Thrift bytes and hands them to
 * FileMetadata::decode, which has them parsed twice: by the Parquet library, and by the thrift
 * walker for the raw key/value list. extract_kv_map flattens that list into a map for
 * resolved_regions, while has_duplicated_region_key goes back to the list because the map has
 * already merged repeats.
 */
#include "superfile/format/footer/footer.h"

#include <arrow/io/memory.h>
#include <parquet/exception.h>
#include <parquet/metadata.h>

#include <array>
#include <cstring>

#include "superfile/format/version.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::format::footer {

namespace {
// The order matters: resolved_regions takes entry 2 * r as the offset key and 2 * r + 1 as the
// length key of region r, so pairs must stay adjacent and in the order of its slots.
constexpr std::array<const char*, 6> kRegionKeys = {kFtsOffsetKey, kFtsLengthKey, kVecOffsetKey,
                                                    kVecLengthKey, kIdsOffsetKey, kIdsLengthKey};

}  // namespace

bool is_region_key(std::string_view key) {
  for (const char* k : kRegionKeys)
    if (key == k) return true;
  return false;
}

Result<FileMetadata, FooterError> FileMetadata::decode(std::span<const uint8_t> thrift_bytes) {
  FileMetadata out;
  try {
    uint32_t len = static_cast<uint32_t>(thrift_bytes.size());
    if (thrift_bytes.size() > UINT32_MAX) return unexpected(FooterError::parquet("footer larger than 4 GiB"));
    out.parquet_ = parquet::FileMetaData::Make(thrift_bytes.data(), &len);
  } catch (const std::exception& e) {
    return unexpected(FooterError::parquet(e.what()));
  }
  auto kv = thrift::decode_key_values(thrift_bytes);
  if (!kv) return unexpected(FooterError::parquet("key/value list: " + kv.error()));
  // The bytes are copied, so the result does not depend on the caller's buffer staying alive.
  out.thrift_ = std::make_shared<const std::vector<uint8_t>>(thrift_bytes.begin(), thrift_bytes.end());
  out.kv_ = std::make_shared<const std::optional<KeyValueList>>(std::move(*kv));
  return out;
}

Result<FileMetadata, FooterError> FileMetadata::from_parquet(std::shared_ptr<parquet::FileMetaData> md) {
  if (!md) return unexpected(FooterError::malformed("no file metadata"));
  std::string bytes;
  try {
    bytes = md->SerializeToString();
  } catch (const std::exception& e) {
    return unexpected(FooterError::parquet(e.what()));
  }
  auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto kv = thrift::decode_key_values(span);
  if (!kv) return unexpected(FooterError::parquet("key/value list: " + kv.error()));
  FileMetadata out;
  out.parquet_ = std::move(md);
  out.thrift_ = std::make_shared<const std::vector<uint8_t>>(span.begin(), span.end());
  out.kv_ = std::make_shared<const std::optional<KeyValueList>>(std::move(*kv));
  return out;
}

int64_t FileMetadata::num_rows() const { return parquet_->num_rows(); }

Result<FileMetadata, FooterError> read_file_metadata(std::span<const uint8_t> file) {
  const size_t n = file.size();
  if (n < 12 || std::memcmp(file.data() + n - 4, "PAR1", 4) != 0)
    return unexpected(FooterError::malformed("not a Parquet file (missing PAR1)"));
  // The file ends with the metadata, its 4-byte length and the 4-byte magic. With n = 100 and len
  // = 40 the metadata is bytes 52 to 91, the length 92 to 95 and the magic 96 to 99. Holding len
  // in 64 bits keeps len + 8 from wrapping.
  const uint64_t len = utils::le::load_u32(file.data() + n - 8);
  if (static_cast<uint64_t>(n) < len + 8) return unexpected(FooterError::malformed("footer length out of range"));
  return FileMetadata::decode(file.subspan(n - 8 - static_cast<size_t>(len), static_cast<size_t>(len)));
}

Result<KvMap, FooterError> read_kv_metadata(std::span<const uint8_t> file) {
  KORVEL_TRY_ASSIGN(FileMetadata md, read_file_metadata(file));
  return extract_kv_map(md);
}

KvMap extract_kv_map(const FileMetadata& md) {
  KvMap out;
  if (!md.key_values()) return out;
  for (const auto& e : *md.key_values()) {
    if (!e.value) continue;
    out.insert_or_assign(e.key, *e.value);
  }
  return out;
}

std::optional<RegionRanges> resolved_regions(const FileMetadata& md) {
  const KvMap kv = extract_kv_map(md);
  RegionRanges out;
  std::optional<RegionRange>* slots[3] = {&out.fts, &out.vec, &out.ids};
  for (int r = 0; r < 3; ++r) {
    auto o = kv.find(kRegionKeys[2 * r]);
    auto l = kv.find(kRegionKeys[2 * r + 1]);
    if (o == kv.end() && l == kv.end()) continue;
    // A key stored without a value never reaches the map, so it counts as missing here and makes
    // its region malformed if the other key has a value.
    if (o == kv.end() || l == kv.end()) return std::nullopt;
    auto off = parse_decimal(o->second);
    auto len = parse_decimal(l->second);
    if (!off || !len) return std::nullopt;
    *slots[r] = RegionRange{*off, *len};
  }
  return out;
}

bool has_duplicated_region_key(const FileMetadata& md) {
  if (!md.key_values() || md.key_values()->empty()) return false;
  for (const char* key : kRegionKeys) {
    int count = 0;
    for (const auto& e : *md.key_values())
      if (e.key == key && ++count > 1) return true;
  }
  return false;
}

}  // namespace korvel::superfile::format::footer
