// Which committed superfiles have a full-text index behind what this engine writes, and
// whether their footers can be trusted. Superfiles are immutable, so an index written
// under an older analysis, in an older region format, with a repeated region key, or
// missing although the table declares full-text columns, stays so until a repair
// rewrites it. Nothing here writes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "supertable/manifest/subsection_offsets.h"
#include "supertable/manifest/uuid.h"
#include "supertable/table_error.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}
namespace korvel::superfile::format::footer {
class FileMetadata;
}
namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::reindex {

using error::CompactionError;
using manifest::SuperfileId;

// The analysis revision this engine writes; a column recording less (or none) is stale.
inline constexpr uint32_t kAnalysisRevision = 1;
// The oldest full-text region format this engine writes.
inline constexpr uint32_t kOldestCurrentFtsFormat = 7;
// Superfiles opened together during an assessment.
inline constexpr size_t kAssessChunk = 8;

enum class FooterState : uint8_t {
  Clean = 0,
  DuplicatedKeys = 1,  // consistent, but a region key occurs more than once
  Inconsistent = 2,    // a region lies outside the file or disagrees with the manifest entry
};

// One full-text column of one superfile whose index is behind.
struct StaleColumn {
  std::string name;
  bool stored = true;  // its text is in the body, so re-analysis can rebuild its terms
  bool operator==(const StaleColumn&) const = default;
};

struct StaleSuperfile {
  std::string partition_key;                // as the manifest entry records it
  std::vector<StaleColumn> stale_columns;   // region order, then declared columns it lacks
  bool format_too_old = false;
  SuperfileId superfile_id;
  uint64_t live_bytes = 0;                  // the entry's recorded file length; 0 when unknown
  FooterState footer = FooterState::Clean;
  // A re-analysis would have to rebuild its rows (no region to renew in place, or not
  // held whole), which the table's vector columns forbid: re-encoding moves the vectors.
  bool rows_rebuild_refused = false;

  bool needs_rewrite() const { return format_too_old || footer == FooterState::DuplicatedKeys; }
  bool has_stored_stale_column() const;
  // Stale stored columns that only a re-analysis could renew, and it is refused here.
  bool reanalysis_refused() const { return rows_rebuild_refused && has_stored_stale_column(); }
};

struct Assessment {
  std::vector<StaleSuperfile> stale;           // snapshot order
  std::vector<SuperfileId> inconsistent_footers;  // ascending by id bytes
  uint64_t superfiles = 0;                     // in the assessed snapshot
};

// Whether a repair can keep this reader's body as it stands and renew only its full-text
// region: held whole in memory, with a region. Otherwise its rows are rebuilt.
bool renewable_in_place(const superfile::reader::SuperfileReader& r);

// The footer check of a file of `file_length` bytes: every region the footer names lies
// inside the file, and agrees with the entry's recorded full-text and vector ranges when
// `offsets` holds them (a full-text region missing from the footer is left to the stale
// check: a missing index, not a contradiction). Needs only the length and the footer,
// so a lazily opened superfile is checked as well as one held whole.
FooterState footer_state(uint64_t file_length, const superfile::format::footer::FileMetadata& footer,
                         const std::optional<manifest::SubsectionOffsets>& offsets);

// Assesses every superfile of the handle's current snapshot, opened kAssessChunk at a
// time. A superfile whose region lacks one of the table's declared full-text columns
// (or that has no region at all) has that column as a stale column. The first
// superfile that cannot be opened fails the whole assessment.
Result<Assessment, CompactionError> stale_superfiles(const table::SupertableInner& table);

}  // namespace korvel::supertable::reindex
