// Deleted rows of test superfiles written as real tombstone sidecars: each remove adds
// rows to the superfile's set, rewrites its sidecar by compare-and-set and counts one
// more tombstone sequence number, as a delete does. Fixtures hand `seqs` to the
// snapshot's tombstone view and test expectations against `deleted`.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/manifest/uuid.h"
#include "supertable/wal/wal_store.h"

namespace korvel::testing {

struct TombstoneLog {
  std::map<supertable::manifest::SuperfileId, std::set<uint32_t>> deleted;
  std::map<supertable::manifest::SuperfileId, uint64_t> seqs;

  void remove(const std::shared_ptr<storage::StorageProvider>& storage, const supertable::manifest::SuperfileId& id,
              const std::vector<uint32_t>& local_rows) {
    auto& d = deleted[id];
    d.insert(local_rows.begin(), local_rows.end());
    supertable::wal::TombstonesSidecar sidecar;
    for (uint32_t r : d) sidecar.deleted.add(r);
    auto prev = etags_.find(id);
    auto put = supertable::wal::WalStore(storage).put_tombstones(
        id, sidecar, prev == etags_.end() ? std::nullopt : std::optional<std::string_view>(prev->second));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
    etags_[id] = *put;
    seqs[id] += 1;
  }

  bool is_deleted(const supertable::manifest::SuperfileId& id, uint32_t row) const {
    auto it = deleted.find(id);
    return it != deleted.end() && it->second.count(row);
  }

 private:
  std::map<supertable::manifest::SuperfileId, std::string> etags_;
};

}  // namespace korvel::testing
