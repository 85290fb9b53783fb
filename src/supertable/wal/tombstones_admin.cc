/*
 * Writes a tombstone sidecar through the WAL store and sorts the store's failures for the caller.
 * A failed compare-and-set becomes CasRaceLost and keeps just the superfile id, while other store
 * errors travel whole inside Wal.
 */
#include "supertable/wal/tombstones_admin.h"

#include <fmt/format.h>

namespace korvel::supertable::wal::tombstones_admin {

std::string TombstonesAdminError::to_string() const {
  switch (kind_) {
    // The other factories leave wal_ empty, hence the test before it is dereferenced.
    case Kind::Wal: return fmt::format("wal store error: {}", wal_ ? wal_->to_string() : "");
    case Kind::AlreadySealed:
      return fmt::format("tombstone sidecar for {} is already sealed (compaction_id={})", superfile_id_.to_string(),
                         compaction_id_.to_string());
    case Kind::CasRaceLost: return fmt::format("CAS race lost while sealing sidecar for {}", superfile_id_.to_string());
  }
  return "invariant: unknown tombstones admin error";
}

Result<std::string, TombstonesAdminError> put_sidecar(const WalStore& store, const manifest::SuperfileId& id,
                                                      const TombstonesSidecar& sidecar,
                                                      std::optional<std::string_view> expected_etag) {
  auto r = store.put_tombstones(id, sidecar, expected_etag);
  if (!r) {
    // The kind has to be read first, because the Wal branch moves the store's error away.
    if (r.error().kind() == WalStoreError::Kind::CasFailed)
      return unexpected(TombstonesAdminError::cas_race_lost(id));
    return unexpected(TombstonesAdminError::wal(std::move(r).error()));
  }
  return std::move(*r);
}

}  // namespace korvel::supertable::wal::tombstones_admin
