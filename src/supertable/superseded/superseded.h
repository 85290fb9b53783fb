// Superseded: the storage objects that one or more commits made unreachable (previous
// list documents, list-level artifacts and parts the new list no longer names, replaced
// term-index roots, and the data objects and tombstone sidecars of removed superfiles).
// A commit computes its set only after its pointer compare-and-set succeeded; the table
// handle keeps the sets until a deferred reclaim takes them. Plain values.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"

namespace korvel::supertable::superseded {

// Stores stamp modification times with their own clock: a set counts as superseded this
// much earlier than the local clock says, so a reuse is never judged older than it is.
inline constexpr std::chrono::seconds kClockSkewAllowance{60};

struct Superseded {
  std::vector<std::string> objects;                            // keys, in the order found
  std::vector<manifest::list::RoutingRef> term_index_roots;    // replaced roots, with their hash
  // When the earliest of the commits behind this set published. An object modified
  // after it was written again by a later commit that reuses it, so reclaim keeps it.
  std::optional<std::chrono::system_clock::time_point> superseded_at;

  bool empty() const { return objects.empty() && term_index_roots.empty(); }
  size_t size() const { return objects.size() + term_index_roots.size(); }
  void extend(Superseded other);

  // The set of one commit: from the snapshot it started from (`prev`), the snapshot it
  // published (`next`) and the entries it removed. Pure; never fails.
  static Superseded between(const manifest::ManifestSnapshot& prev, const manifest::ManifestSnapshot& next,
                            const manifest::EntryList& removed);
};

// The keys the snapshot's list document references (parts with their routing forms,
// then the list-level artifacts); nothing for a snapshot without a list. Views into the
// snapshot's own strings: valid while the snapshot lives.
std::vector<std::string_view> list_refs(const manifest::ManifestSnapshot& snapshot);

}  // namespace korvel::supertable::superseded
