// The batch plan of a drain: the undrained user superfiles in drain order (birth
// version, then superfile id bytes), cut into batches of at most `limit` superfiles
// without ever splitting the superfiles of one birth version across batches.
#pragma once
#include <cstdint>
#include <vector>

#include "supertable/manifest/list/routing.h"
#include "supertable/manifest/manifest_snapshot.h"

namespace korvel::supertable::drain {

struct DrainBatch {
  std::vector<uint64_t> birth_versions;  // distinct, ascending
  manifest::EntryList superfiles;        // version by version, input order within one
};

// The superfiles of `all` whose birth version lies in no drained range, in drain order.
manifest::EntryList undrained_in_drain_order(const manifest::EntryList& all,
                                             const manifest::list::DrainedVersionRanges& drained);

// Batches of `sorted` (drain order); a version group larger than `limit` is a batch of
// its own. A limit of 0 makes every version group its own batch.
std::vector<DrainBatch> make_drain_batches(manifest::EntryList sorted, uint64_t limit);

// The interval a drain of versions up to `hi` records: it starts right after a first
// range that starts at 0, else at 0.
std::pair<uint64_t, uint64_t> drained_interval(const manifest::list::DrainedVersionRanges& drained, uint64_t hi);

}  // namespace korvel::supertable::drain
