// The batch plan of a drain: the undrained user superfiles in drain order (birth
// version, then superfile id bytes), cut into batches of at most `limit` superfiles
// without ever splitting the superfiles of one birth version across batches, and the
// memory estimates that decide how much of a batch is read at once.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "superfile/vector/local_row_range.h"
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

// The bytes a load of `rows` rows of `entry` (every row without a count) is expected
// to hold: the whole object while it is read, then the rows.
uint64_t load_estimate(const manifest::SuperfileEntry& entry, uint64_t dim, std::optional<uint64_t> rows = {});

// A part of a batch read, placed and spilled at once: superfiles [first, last) whole,
// or with `rows` only those rows of superfile `first`. A batch over the connection's
// memory budget is read in pieces that each fit.
struct LoadPiece {
  size_t first = 0, last = 0;
  std::optional<superfile::vector::LocalRowRange> rows;
};

// Pieces of whole superfiles of `batch`, in batch order, of at least `rows` rows each
// (the last may hold fewer), cut only where every superfile before the cut holds lower
// stable ids than every superfile after it: the pieces' rows, each piece sorted by
// stable id, then follow the order of the whole batch sorted, and no id is in two
// pieces. One piece when no such cut exists.
std::vector<LoadPiece> ordered_pieces(const DrainBatch& batch, uint64_t rows);

// The bytes a load of `piece` of `batch` is expected to hold.
uint64_t piece_estimate(const DrainBatch& batch, const LoadPiece& piece, uint64_t dim);

// The interval a drain of versions up to `hi` records: it starts right after a first
// range that starts at 0, else at 0.
std::pair<uint64_t, uint64_t> drained_interval(const manifest::list::DrainedVersionRanges& drained, uint64_t hi);

}  // namespace korvel::supertable::drain
