/*
 * Narrows down the live data superfiles that storage seems to lack: first by a count against what
 * the sweep saw, then by a second listing, then by a metadata request per missing key. The sweep
 * passes the result through keep_only if a commit landed meanwhile, and only then calls report.
 * Live keys without the data superfile suffix are passed over throughout.
 */
#include "supertable/gc/absent_superfiles.h"

#include <unordered_set>

#include "storage/storage_provider.h"
#include "utils/log.h"
#include "supertable/gc/log_target.h"

namespace korvel::supertable::gc {

namespace {
bool is_data_superfile(std::string_view key) { return key.ends_with(".sf.parquet"); }
}  // namespace

void AbsentSuperfiles::keep_only(const LiveSet& live) {
  std::erase_if(absent, [&](const std::string& k) { return !live.contains(k); });
  std::erase_if(unprobed, [&](const std::string& k) { return !live.contains(k); });
}

void AbsentSuperfiles::report(uint64_t manifest_id) const {
  for (const auto& k : absent)
    log::error(kTarget, "manifest references a superfile missing from storage",
               {{"object", k}, {"manifest_id", std::to_string(manifest_id)}});
  if (!unprobed.empty())
    log::error(kTarget, "manifest references a superfile missing from storage: more than the sweep probes",
               {{"unprobed", std::to_string(unprobed.size())}, {"manifest_id", std::to_string(manifest_id)}});
}

Result<AbsentSuperfiles, GcError> absent_superfiles(storage::StorageProvider& storage, const LiveSet& live,
                                                    uint64_t live_data_seen) {
  AbsentSuperfiles out;
  const auto live_data = static_cast<uint64_t>(
      std::count_if(live.keys.begin(), live.keys.end(), [](const auto& k) { return is_data_superfile(k); }));
  // The count tells that something is missing but not what: with 10 live keys and 9 seen, the
  // listing below is needed to name the tenth.
  if (live_data_seen >= live_data) return out;
  auto listed = storage.list_with_prefix("data");
  if (!listed) return unexpected(GcError::storage(error::to_lower(listed.error())));
  const std::unordered_set<std::string> present(listed->begin(), listed->end());
  size_t probes = 0;
  for (const auto& key : live.keys) {
    if (!is_data_superfile(key) || present.contains(key)) continue;
    // With 70 keys unlisted, 64 get a request and 6 go to `unprobed`; the set has no order, so
    // which ones is arbitrary.
    if (probes == kMaxAbsentProbes) {
      out.unprobed.push_back(key);
      continue;
    }
    ++probes;
    auto head = storage.head(key);
    if (head) continue;
    // Only NotFound proves absence. Any other error leaves the key out of both lists, so a passing
    // outage is not reported as lost data.
    if (head.error().is(storage::StorageError::Kind::NotFound)) {
      out.absent.push_back(key);
    } else {
      log::warn(kTarget, "gc: could not confirm a superfile the listing did not return",
                {{"object", key}, {"error", head.error().to_string()}});
    }
  }
  return out;
}

}  // namespace korvel::supertable::gc
