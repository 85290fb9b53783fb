// The compaction side of sidecar writes: put_sidecar is WalStore::put_tombstones with a
// lost compare-and-set reported as an error of its own, so compaction can tell "someone
// changed the sidecar under me" from a storage failure.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "supertable/manifest/uuid.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::wal::tombstones_admin {

class TombstonesAdminError {
 public:
  enum class Kind { Wal, AlreadySealed, CasRaceLost };
  static TombstonesAdminError wal(WalStoreError e) {
    TombstonesAdminError a(Kind::Wal);
    a.wal_ = std::move(e);
    return a;
  }
  static TombstonesAdminError already_sealed(manifest::SuperfileId id, manifest::Uuid compaction_id) {
    TombstonesAdminError a(Kind::AlreadySealed);
    a.superfile_id_ = id;
    a.compaction_id_ = compaction_id;
    return a;
  }
  static TombstonesAdminError cas_race_lost(manifest::SuperfileId id) {
    TombstonesAdminError a(Kind::CasRaceLost);
    a.superfile_id_ = id;
    return a;
  }
  Kind kind() const { return kind_; }
  const std::optional<WalStoreError>& wal_error() const { return wal_; }
  const manifest::SuperfileId& superfile_id() const { return superfile_id_; }
  // AlreadySealed: the compaction found holding the sidecar.
  const manifest::Uuid& compaction_id() const { return compaction_id_; }
  std::string to_string() const;

 private:
  explicit TombstonesAdminError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<WalStoreError> wal_;
  manifest::SuperfileId superfile_id_;
  manifest::Uuid compaction_id_;
};

// Writes the sidecar on `expected_etag` (create-only without one); returns the new etag.
Result<std::string, TombstonesAdminError> put_sidecar(const WalStore& store, const manifest::SuperfileId& id,
                                                      const TombstonesSidecar& sidecar,
                                                      std::optional<std::string_view> expected_etag);

}  // namespace korvel::supertable::wal::tombstones_admin
