/*
 * Turns the sorted positions of deleted rows into one access per row group. Row counts come from
 * the Parquet footer or from the caller; a running start position maps each group onto its stretch
 * of the sorted list. The length of that stretch decides the access: empty keeps the default scan,
 * the group's full row count skips it, and anything between builds alternating runs of read and
 * skipped rows.
 */
#include "superfile/reader/tombstone_access_plan.h"

#include <parquet/metadata.h>
#include <roaring/roaring.hh>

#include <algorithm>

#include "superfile/format/footer/footer.h"

namespace korvel::superfile::reader {

Result<std::optional<AccessPlan>, ReadError> tombstone_access_plan(const Bytes& bytes,
                                                                   const TombstoneSet& tombstones) {
  auto md = format::footer::read_file_metadata(bytes.span());
  if (!md) return unexpected(ReadError::columnar("parquet metadata: " + md.error().payload_message()));
  const auto& pmd = *md->parquet();
  std::vector<uint32_t> counts;
  counts.reserve(static_cast<size_t>(pmd.num_row_groups()));
  for (int g = 0; g < pmd.num_row_groups(); ++g) counts.push_back(static_cast<uint32_t>(pmd.RowGroup(g)->num_rows()));
  return tombstone_access_plan_from_counts(counts, tombstones);
}

std::optional<AccessPlan> tombstone_access_plan_from_counts(std::span<const uint32_t> row_counts,
                                                                   const TombstoneSet& tombstones) {
  std::vector<uint32_t> pos(tombstones.cardinality());
  if (!pos.empty()) tombstones.toUint32Array(pos.data());
  AccessPlan plan(row_counts.size());
  uint32_t start = 0;
  bool changed = false;
  for (size_t i = 0; i < row_counts.size(); ++i) {
    const uint32_t n = row_counts[i];
    if (n == 0) continue;
    if (pos.empty()) {
      start += n;
      continue;
    }
    // Positions of this group: [lo, hi) of the sorted list. The group's end is computed
    // in 64 bits so a last group reaching 2^32 is not cut short.
    const uint64_t end = uint64_t{start} + n;
    const size_t lo = static_cast<size_t>(std::lower_bound(pos.begin(), pos.end(), start) - pos.begin());
    const size_t hi = static_cast<size_t>(
        std::lower_bound(pos.begin(), pos.end(), end, [](uint32_t p, uint64_t e) { return p < e; }) - pos.begin());
    if (hi == lo) {
    } else if (hi - lo == n) {
      // Bitmap positions are distinct, so n of them inside a group of n rows means every row is
      // deleted.
      plan[i].kind = RowGroupAccess::Kind::Skip;
      changed = true;
    } else {
      RowSelection sel;
      uint64_t c = 0;
      size_t k = lo;
      // Each pass takes one stretch of consecutive deleted positions, k to q. With start 100, n 10
      // and deleted 102, 103 and 107, the runs are read 2, skip 2, read 3, skip 1, read 2, adding
      // up to 10.
      while (k < hi) {
        size_t q = k;
        while (q + 1 < hi && pos[q + 1] == pos[q] + 1) ++q;
        const uint64_t p_rel = pos[k] - start;
        if (p_rel > c) push_run(sel, p_rel - c, false);
        push_run(sel, uint64_t{pos[q]} - pos[k] + 1, true);
        c = uint64_t{pos[q]} - start + 1;
        k = q + 1;
      }
      if (n > c) push_run(sel, n - c, false);
      plan[i].kind = RowGroupAccess::Kind::Selection;
      plan[i].selection = std::move(sel);
      changed = true;
    }
    start += n;
  }
  if (!changed) return std::nullopt;
  return plan;
}

}  // namespace korvel::superfile::reader
