/*
 * Turns a list of signed 128-bit row ids into a compact blob and back, and reads the blob a
 * manifest snapshot carries. encode_deleted_ids puts the ids in order and drops repeats, and
 * decode_deleted_ids refuses a blob whose ids aren't strictly ascending. deleted_user_ids goes
 * through that decoder, so its callers get the same guarantee of order.
 */
#include "supertable/hidden_deleted.h"

#include <algorithm>
#include <cstring>

#include "supertable/manifest/manifest_snapshot.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::supertable::hidden_deleted {

namespace {
constexpr uint8_t kMagic[4] = {'H', 'D', 'E', 'L'};
constexpr uint8_t kVersion = 1;
// Four magic bytes, one version byte and a 32-bit count; the ids follow at 16 bytes each.
constexpr size_t kHeader = 9;

StableId read_id(const uint8_t* p) { return static_cast<StableId>(utils::le::load_u128(p)); }
}  // namespace

std::string HiddenDeletedError::to_string() const {
  switch (kind_) {
    case Kind::Truncated: return "deleted-id set truncated";
    case Kind::BadMagic: return "deleted-id set bad magic";
    case Kind::UnsupportedVersion: return "deleted-id set unsupported version " + std::to_string(version_);
    case Kind::NotStrictlyAscending: return "deleted-id set not strictly ascending on the wire";
  }
  return "invariant: unknown deleted-id set error";
}

std::vector<uint8_t> encode_deleted_ids(std::span<const StableId> ids) {
  std::vector<StableId> sorted;
  std::span<const StableId> use = ids;
  bool strictly_ascending = true;
  // Stops at the first pair that is equal or out of order. A list already in order is written
  // straight from the caller's span, without a copy.
  for (size_t i = 1; i < ids.size() && strictly_ascending; ++i) strictly_ascending = ids[i - 1] < ids[i];
  if (!strictly_ascending) {
    sorted.assign(ids.begin(), ids.end());
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    use = sorted;
  }
  std::vector<uint8_t> out(kHeader + 16 * use.size());
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  const uint32_t n = static_cast<uint32_t>(use.size());
  utils::le::store_u32(out.data() + 5, n);
  uint8_t* p = out.data() + kHeader;
  for (StableId id : use) {
    utils::le::store_u128(p, static_cast<UInt128>(id));
    p += 16;
  }
  return out;
}

Result<std::shared_ptr<const std::vector<StableId>>, HiddenDeletedError> decode_deleted_ids(
    std::span<const uint8_t> blob) {
  using K = HiddenDeletedError::Kind;
  // The magic, version and count are read at fixed offsets below, so a blob without the full
  // header must stop here.
  if (blob.size() <= 8) return unexpected(HiddenDeletedError::make(K::Truncated));
  if (std::memcmp(blob.data(), kMagic, 4) != 0) return unexpected(HiddenDeletedError::make(K::BadMagic));
  if (blob[4] != kVersion) return unexpected(HiddenDeletedError::make(K::UnsupportedVersion, blob[4]));
  const uint64_t count = utils::le::load_u32(blob.data() + 5);
  // Two ids need exactly 9 + 32 = 41 bytes; missing and surplus bytes both give Truncated. The
  // check also ties the count to the blob's real size before it is used to reserve memory.
  if (blob.size() != kHeader + 16 * count) return unexpected(HiddenDeletedError::make(K::Truncated));
  auto ids = std::make_shared<std::vector<StableId>>();
  ids->reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    StableId id = read_id(blob.data() + kHeader + 16 * i);
    if (!ids->empty() && !(ids->back() < id)) return unexpected(HiddenDeletedError::make(K::NotStrictlyAscending));
    ids->push_back(id);
  }
  return std::shared_ptr<const std::vector<StableId>>(std::move(ids));
}

Result<std::shared_ptr<const std::vector<StableId>>, HiddenDeletedError> deleted_user_ids(
    const manifest::ManifestSnapshot& snapshot) {
  const auto& m = snapshot.manifest();
  // Having no list is not an error: the caller gets a non-null pointer to an empty vector.
  if (!m || !m->deleted_user_ids_inline)
    return std::shared_ptr<const std::vector<StableId>>(std::make_shared<const std::vector<StableId>>());
  return decode_deleted_ids(*m->deleted_user_ids_inline);
}

}  // namespace korvel::supertable::hidden_deleted
