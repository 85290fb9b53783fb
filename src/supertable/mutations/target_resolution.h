// Target resolution: for each target row id of a delete or update, every listed
// superfile that holds the row and its local row number there. Only superfiles whose
// id range covers a target are opened; each is read whole (id lookups need the full
// bytes) through the table's reader tiers. Every listed copy of a row is reported, not
// only the first: a row that two listed superfiles hold must be deleted in both.
//
// The candidates are every superfile the snapshot lists (manifest parts loaded as
// needed), never a partial in-memory list. Blocking; one superfile at a time.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/mutations/phase_errors.h"
#include "supertable/wal/wal_store.h"
#include "utils/int128.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::mutations {

struct RowPlacement {
  manifest::SuperfileId superfile;
  uint32_t row = 0;
};

// Target id to every listed copy, in snapshot order; absent ids are held nowhere.
using ResolutionMap = std::map<StableId, std::vector<RowPlacement>>;

// Resolves `ids` (any order, repeats allowed) against `snapshot`.
Result<ResolutionMap, TombstonePhaseError> resolve_all(const table::SupertableInner& handle,
                                                       const manifest::ManifestSnapshot& snapshot,
                                                       std::span<const StableId> ids);

// The superfile ids the snapshot lists, over every manifest part.
Result<std::set<manifest::SuperfileId>, TombstonePhaseError> listed_superfile_ids(
    const manifest::ManifestSnapshot& snapshot);

// The ids of the live rows `predicate` matches on the handle's current snapshot, less
// `exclude`, ascending. Each is checked against freshly read sidecars, so a row another
// mutation deleted a moment ago is dropped even while the reader's cached sidecars are
// older; a row stays while any listed copy of it is live.
Result<std::vector<StableId>, TombstonePhaseError> live_matches(const std::shared_ptr<table::SupertableInner>& handle,
                                                              const wal::WalStore& store, std::string_view predicate,
                                                              const std::set<StableId>& exclude);

// "<empty batch>", one id's 32 hex digits, or "{first}..{last} ({n} targets)".
std::string id_window_label(std::span<const StableId> ids);

}  // namespace korvel::supertable::mutations
