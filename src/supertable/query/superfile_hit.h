// SuperfileHit: one row found in one superfile by a search, named by the superfile and
// the row's 0-based position in its Parquet body (the local doc id), with its score and,
// when the producing work already knows it, its stable id. Plain value.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "supertable/manifest/superfile_entry.h"
#include "supertable/manifest/uuid.h"
#include "utils/int128.h"

namespace korvel::supertable::query {

struct SuperfileHit {
  std::optional<StableId> stable_id;
  manifest::SuperfileId superfile_id;
  uint32_t local_doc_id = 0;
  float score = 0;  // 0 for unranked matches
};

// The smallest stable id of a superfile whose rows hold exactly the ids id_min,
// id_min + 1, ... in row order, so row l has id id_min + l; none otherwise. Trusted
// only when the row count equals the id span and the layout is not multi-cell (packed
// cells are not in id order). Callers must still check the row is below n_docs.
std::optional<StableId> dense_id_min(const manifest::SuperfileEntry& entry);

// The stable id of local row `row` by the entry's dense span, or none (not dense, or the
// row lies at or past n_docs: arithmetic never invents an id for a row the superfile
// does not have).
std::optional<StableId> dense_stable_id(const manifest::SuperfileEntry& entry, uint32_t row);
// The stable ids of `rows`, in order, by the same arithmetic; none unless every row has one.
std::optional<std::vector<StableId>> dense_stable_ids(const manifest::SuperfileEntry& entry,
                                                              std::span<const uint32_t> rows);

}  // namespace korvel::supertable::query
