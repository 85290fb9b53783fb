/*
 * Default versions of operations a client can compose from its other calls: several ranges become
 * one get_range after another, the offset listing filters the full one, and a rename is a copy and
 * then a delete.
 */
#include "storage/object_store.h"

namespace korvel::storage {

Result<std::vector<Bytes>, ClientError> ObjectStore::get_ranges(
    std::string_view location, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& [s, e] : ranges) {
    // The first range that fails ends the call, and the buffers already read are dropped.
    KORVEL_TRY_ASSIGN(GetResult r, get_range(location, s, e));
    out.push_back(std::move(r.bytes));
  }
  return out;
}

Result<std::vector<ListEntry>, ClientError> ObjectStore::list_with_offset(std::string_view prefix,
                                                                          std::string_view offset) {
  KORVEL_TRY_ASSIGN(std::vector<ListEntry> all, list(prefix));
  std::vector<ListEntry> out;
  for (auto& e : all) {
    if (e.location > offset) out.push_back(std::move(e));
  }
  return out;
}

Result<void, ClientError> ObjectStore::rename(std::string_view from, std::string_view to) {
  KORVEL_TRY(copy(from, to));
  return delete_object(from);
}

}  // namespace korvel::storage
