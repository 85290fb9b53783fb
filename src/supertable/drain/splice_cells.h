// Splice consolidation of a drain (`vector.drain_consolidate: splice`): the local IVF
// clusters of each user superfile travel into the hidden cells byte for byte, never
// re-clustered or re-encoded. Each superfile's clusters are routed to their nearest
// cells by centroid, giving one fragment per touched cell; a cell's first fragment of
// the epoch becomes its finished cell files, each later one is merged with what is on
// disk and replaces it. Rows deleted in a user superfile travel with their cluster: the
// drain's commit hides them through the deleted-id list.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>

#include "superfile/vector/ivf_merge/ivf_merge.h"
#include "supertable/drain/drain_checkpoint.h"
#include "supertable/drain/spilled_cell.h"

namespace korvel::supertable::drain {

// The finished cells of one splicing epoch and their checkpoint records.
struct SpliceCells {
  std::filesystem::path dir;
  uint64_t dim = 0;
  superfile::vector::Metric metric = superfile::vector::Metric::L2Sq;
  size_t w = 1;
  const std::set<uint32_t>* completed = nullptr;  // shards already uploaded: their cells are done
  std::map<uint32_t, SpilledPackedCell>* built = nullptr;
  DrainLocalCheckpoint* checkpoint = nullptr;
};

// Writes one cell's subsection and stable ids as "cell-c.ivf" and "cell-c.ids" in `dir`
// (each under a ".tmp" name, synced, renamed in; the subsection first). Refuses an id
// count other than the subsection's documents before any file is made.
Result<SpilledPackedCell, BuildError> spill_packed_cell(const std::filesystem::path& dir, uint32_t cell,
                                                       const superfile::vector::ivf_merge::MergedIvfSubsection& subsection,
                                                       std::span<const UInt128> stable_ids);

// Folds one fragment into cell `cell`'s files and records the result in `built` and the
// checkpoint's built cells. A cell of a completed shard is left as it is.
Result<void, BuildError> accumulate_splice_cell(const SpliceCells& cells, uint32_t cell,
                                                superfile::vector::ivf_merge::SplicedCell fragment);

}  // namespace korvel::supertable::drain
