// Publication of a hidden vector index's centroid router: an HNSW graph over the fine
// cluster centroids of every cell, built from the centroid section a stamp has just
// stored, encoded and stored under its digest. The stamp names it in its own commit;
// nothing is committed here. Publishing is optional: every failure is a warning and
// yields no reference, and readers then build the router themselves.
//
// Blocking; safe from any thread.
#pragma once
#include <memory>
#include <optional>

#include "supertable/manifest/manifest_snapshot.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

// The router section's reference, or none when the configuration does not ask for one
// (search mode other than ivf, the stamped router, no fan-out, a table below the
// automatic rule's scale floor, no vector column) or it could not be built or stored.
std::optional<manifest::list::RoutingRef> build_and_publish_centroid_router_section(
    const table::SupertableInner& hidden, const manifest::ManifestSnapshot& base, const manifest::EntryList& entries,
    const manifest::list::RoutingRef& section);

}  // namespace korvel::supertable::stamp
