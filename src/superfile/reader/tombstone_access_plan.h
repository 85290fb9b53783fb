// Access plans that leave the deleted rows of one superfile out of a Parquet read: per
// row group, scan it whole, skip it, or read it through a row selection. The SQL table
// provider hands a plan to its Parquet source; whole-superfile reads apply it
// themselves. A plan is made only when some row is left out.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "superfile/reader/superfile_reader.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::superfile::reader {

// The access of one row group.
struct RowGroupAccess {
  enum class Kind { Scan, Skip, Selection };
  Kind kind = Kind::Scan;
  RowSelection selection;  // Selection: runs adding up to the group's row count
  bool operator==(const RowGroupAccess&) const = default;
};
using AccessPlan = std::vector<RowGroupAccess>;

// The plan for a whole superfile held in memory; none when no row is left out.
// ReadError::Columnar "parquet metadata: {}" when its footer cannot be read.
Result<std::optional<AccessPlan>, ReadError> tombstone_access_plan(const Bytes& bytes,
                                                                   const TombstoneSet& tombstones);
// The plan from the row counts of the row groups in file order; positions at or past
// the last row are ignored. None when no row is left out.
std::optional<AccessPlan> tombstone_access_plan_from_counts(std::span<const uint32_t> row_counts,
                                                                   const TombstoneSet& tombstones);

}  // namespace korvel::superfile::reader
