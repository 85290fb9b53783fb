// Live data superfiles that storage no longer holds. The sweep looks for them when the
// listing returned fewer live data objects than the live set names; it only reports
// them (they are a fault to investigate, not something a sweep can repair).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "supertable/gc/live_set.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::gc {

inline constexpr size_t kMaxAbsentProbes = 64;

struct AbsentSuperfiles {
  std::vector<std::string> absent;    // confirmed missing by a metadata request
  std::vector<std::string> unprobed;  // not listed, beyond the probe budget

  bool empty() const { return absent.empty() && unprobed.empty(); }
  // Keeps only the keys `live` still holds (after a mid-sweep commit).
  void keep_only(const LiveSet& live);
  // Logs each absent key, then one line for the unprobed ones.
  void report(uint64_t manifest_id) const;
};

// Compares the live data superfile keys with a fresh keys-only listing of "data" when
// `live_data_seen` is below their number; probes at most kMaxAbsentProbes of the
// missing ones. A listing failure fails; a probe failure other than NotFound only logs.
Result<AbsentSuperfiles, GcError> absent_superfiles(storage::StorageProvider& storage, const LiveSet& live,
                                                    uint64_t live_data_seen);

}  // namespace korvel::supertable::gc
