// Rebuilding a table's term index in one segment that covers exactly the listed
// superfiles, published as a manifest stamp of its own (marked complete). Commits fold
// each new superfile into the index incrementally; the rebuild replaces the segments
// they piled up, or an index marked incomplete after an unreadable root.
//
// Blocking: superfiles are read one after another, one reader at a time; contributions
// are spilled to a scratch directory that is gone when the build ends.
#pragma once
#include <memory>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/term_index/build.h"
#include "supertable/manifest/term_index/term_index_error.h"
#include "supertable/stamp/fresh_term_shares.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

// Whether the snapshot's index is one complete segment over exactly `entries`.
bool term_index_current(const manifest::ManifestSnapshot& snapshot, const manifest::EntryList& entries);

// One contribution per entry (in order), merged into one segment; a share in `shares`
// (may be null) stands in for an entry's walk.
Result<manifest::term_index::build::Built, manifest::term_index::TermIndexError> collect_and_build_term_index(
    const options::SupertableOptions& options, const manifest::EntryList& entries, FreshTermShares* shares = nullptr);

// True when a rebuilt index was committed; false when there was nothing to do (no
// storage, no full-text column, no superfile, the index already current).
Result<bool, error::BuildError> stamp_term_index(const std::shared_ptr<table::SupertableInner>& table,
                                                 FreshTermShares* shares = nullptr);

}  // namespace korvel::supertable::stamp
