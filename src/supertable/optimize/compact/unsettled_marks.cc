/*
 * Lists the write-ahead documents, reads them one by one and keeps the superfiles that are both
 * unsettled there and among a job's inputs. The result reflects the log as it was during the scan,
 * so it settles the matter only for inputs sealed before the call.
 */
#include "supertable/optimize/compact/unsettled_marks.h"

#include <fmt/format.h>

#include "supertable/mutations/tombstone_phase.h"

namespace korvel::supertable::optimize::compact {

namespace {
error::CompactionError unreadable(const wal::WalStoreError& e) {
  return error::CompactionError::make(error::CompactionError::Kind::SealFailed,
                                      fmt::format("reading the unfinished mutations: {}", e.to_string()));
}
}  // namespace

Result<std::map<manifest::SuperfileId, wal::state_doc::WalId>, error::CompactionError> inputs_held_by_unfinished_updates(
    const wal::WalStore& store, const std::set<manifest::SuperfileId>& inputs) {
  auto listed = store.list_wal_ids();
  if (!listed) return unexpected(unreadable(listed.error()));
  std::map<manifest::SuperfileId, wal::state_doc::WalId> held;
  for (const auto& id : *listed) {
    auto read = store.read(id);
    if (!read) {
      const auto kind = read.error().kind();
      if (kind == wal::WalStoreError::Kind::NotFound || kind == wal::WalStoreError::Kind::Json) continue;
      return unexpected(unreadable(read.error()));
    }
    // `emplace` leaves an existing entry alone: if documents A and B, listed in that order, both
    // hold superfile X, X stays mapped to A.
    for (const auto& sf : mutations::unsettled_mark_superfiles(read->first))
      if (inputs.contains(sf)) held.emplace(sf, id);
  }
  return held;
}

}  // namespace korvel::supertable::optimize::compact
