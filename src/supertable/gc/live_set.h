// The live set: the storage keys a table's committed state needs, which the storage
// sweep must never delete. Built from the handle's current snapshot, the snapshots
// readers of this handle still pin, and the objects those snapshots name only
// indirectly (pending drain uploads recorded in the slow vector state, the slices of
// the term-index root). Keys are relative to the table's storage root.
//
// `superfiles_complete` says whether every committed superfile's data and sidecar keys
// are in the set; when false the sweep must not touch "data" or "superfiles".
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::gc {

using error::GcError;

struct LiveSet {
  std::unordered_set<std::string> keys;
  uint64_t manifest_id = 0;          // of the current snapshot
  bool superfiles_complete = true;

  bool contains(std::string_view key) const { return keys.contains(std::string(key)); }
};

// The keys one snapshot names without storage access: the pointer, its list document,
// the list-level artifacts, the parts, and the data and sidecar keys of its flat
// superfile list. Never fails.
LiveSet build_live_set(const manifest::ManifestSnapshot& snapshot);

// The live set of the handle's current snapshot together with every snapshot still
// pinned in this process: all parts loaded, pending drain uploads and term-index slices
// added. Fails (so nothing gets deleted) when a part, the slow vector state or a
// term-index root cannot be read.
Result<LiveSet, GcError> live_set(const table::SupertableInner& table);

// The slice keys of one term-index root, in segment then slice order. A root that
// cannot be fetched, verified or decoded fails with its uri named.
Result<std::vector<std::string>, GcError> term_index_slices(const std::shared_ptr<storage::StorageProvider>& storage,
                                                           const manifest::list::RoutingRef& root);

// GcError::Storage holding StorageError::Permanent for `key` with `cause` as its source.
GcError object_error(std::string key, std::string cause);

}  // namespace korvel::supertable::gc
