// The repair build of one superfile: the same rows, in the same order, with the same
// ids, and a renewed full-text region and footer. When the input is held whole (and
// the job hands it over untouched: no rows left out, no column map, no cells dropped),
// its Parquet body bytes are carried unchanged and only the region (postings carried
// for a rewrite, stored text analysed again for a re-analysis) and the footer are
// written around them. Otherwise the rows are read and written again: a rewrite through
// the ordinary compaction merge, a re-analysis through a fresh build, which a table with
// vector columns refuses (re-encoding would move its vectors).
//
// A re-analysed superfile records this engine's analysis revision for the columns it
// re-analysed, so the next assessment finds it current.
#pragma once
#include <cstdint>
#include <vector>

#include "superfile/builder/options.h"
#include "superfile/error/build_error.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/optimize/compact/job_records.h"
#include "supertable/reindex/plan.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::supertable::reindex {

// The merge strategy of a repair job. It keeps every row of its one input at its row
// number, deleted ones included, so the compaction machinery hands it no deleted-row
// set and carries the input's deletions over to the output.
class RepairMerge final : public optimize::compact::SuperfileMerge {
 public:
  explicit RepairMerge(Repair repair) : repair_(repair) {}
  Result<superfile::stats::SuperfileStats, error::BuildError> build(const optimize::compact::MergeRequest& request,
                                                                    utils::ByteSink& sink) const override;
  bool preserves_tombstones() const override { return true; }
  Repair repair() const { return repair_; }

 private:
  Repair repair_;
};

// The repaired superfile's bytes: the repair merge over `input` alone. `options` are the
// table's builder options; `entry` is the input's manifest entry, whose row count must
// match the input's.
Result<std::vector<uint8_t>, superfile::error::BuildError> repair_superfile(
    const std::shared_ptr<const superfile::reader::SuperfileReader>& input, const manifest::SuperfileEntry& entry,
    superfile::builder::BuilderOptions options, Repair repair);

}  // namespace korvel::supertable::reindex
