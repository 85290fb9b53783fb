// Turning an assessment into the repairs a reindex makes, and summarising it. A repair
// rewrites one superfile keeping its body, rows, order and ids: `Rewrite` carries the
// full-text postings into a fresh region and footer (for a region format that is too
// old or a footer with repeated region keys), `Reanalyze` analyses the stored text of
// the full-text columns again (for columns indexed under an older analysis, or missing
// from the region). Columns that are index-only and stale cannot be repaired at all;
// they are named, never planned. Nor is a re-analysis that would rebuild the rows of a
// table with vector columns: such a superfile is named as unrepairable and left as it
// is (a rewrite it also needs is still made). Pure functions besides the two entry points, which
// read the committed state and write nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "supertable/reindex/assessment.h"

namespace korvel::supertable::table {
class Supertable;
}

namespace korvel::supertable::reindex {

using error::ReindexError;

enum class Mode : uint8_t { Auto = 0, Rewrite = 1, Reanalyze = 2 };
enum class Repair : uint8_t { Rewrite = 0, Reanalyze = 1 };

struct ReindexOptions {
  std::optional<uint64_t> stale_seal_timeout_ms;  // the run's; none: the configuration's
  Mode mode = Mode::Auto;
};

// One repair: exactly one superfile, kept in its partition.
struct RepairJob {
  std::string partition_key;
  SuperfileId superfile_id;
  uint64_t live_bytes = 0;
  Repair repair = Repair::Rewrite;
};

struct PlannedRepair {
  SuperfileId superfile_id;
  Mode mode = Mode::Rewrite;  // Rewrite or Reanalyze, never Auto
  uint64_t live_bytes = 0;
  bool operator==(const PlannedRepair&) const = default;
};

struct StalenessReport {
  uint64_t superfiles = 0;
  uint64_t needing_rewrite = 0;      // region too old or repeated region keys
  uint64_t awaiting_reanalysis = 0;  // at least one stored stale column
  uint64_t bytes_to_rewrite = 0;     // live bytes of those needing a rewrite
  std::vector<std::string> unrepairable_columns;
  std::vector<SuperfileId> unrepairable_superfiles;  // ascending; stale, but no repair is planned
  std::vector<SuperfileId> inconsistent_footers;
  bool is_current = true;            // a reindex has nothing it can repair
};

// The repairs for `stale` under `mode`, ascending by superfile id.
std::vector<RepairJob> plan_jobs(const std::vector<StaleSuperfile>& stale, Mode mode);
// The stale superfiles `mode` would repair but for a refused re-analysis, ascending.
std::vector<SuperfileId> unrepairable_superfiles(const std::vector<StaleSuperfile>& stale, Mode mode);
// The names of stale index-only columns, each once, in order of first appearance.
std::vector<std::string> unrepairable_column_names(const std::vector<StaleSuperfile>& stale);
// The counts of an assessment; the same whatever the mode.
StalenessReport staleness_report(const Assessment& assessment);

// The repairs a reindex under `options` would make now. Fails without storage
// (before reading anything) or when the assessment fails.
Result<std::vector<PlannedRepair>, ReindexError> reindex_plan(const table::Supertable& table,
                                                              const ReindexOptions& options);
Result<StalenessReport, ReindexError> index_staleness(const table::Supertable& table, const ReindexOptions& options);

}  // namespace korvel::supertable::reindex
