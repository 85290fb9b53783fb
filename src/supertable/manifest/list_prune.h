// Pruning the parts of a manifest list for a full-text prefix query by the parts'
// aggregated term ranges. A part without a summary for the column is kept (nothing is
// known); a summary without a term range holds no term and is dropped.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/uuid.h"

namespace korvel::supertable::manifest::list_prune {

// Ids of the list's parts whose summaries do not exclude `prefix` for `field`, in list
// order.
std::vector<Uuid> prune_parts_for_fts_prefix(const list::Manifest& manifest, uint32_t field,
                                             std::span<const uint8_t> prefix);

}  // namespace korvel::supertable::manifest::list_prune
