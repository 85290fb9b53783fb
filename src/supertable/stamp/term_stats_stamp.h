// Table-wide term statistics: for every (full-text field, term) the number of documents
// of the listed superfiles holding it, summed from each superfile's own dictionary
// (tombstoned rows still count: dictionaries are not rewritten by deletes). Stored as
// one content-addressed sidecar "term-stats/stats-<hex>.bin" that full-text queries
// read instead of gathering frequencies at query time, and named by a manifest stamp.
//
// The refresh runs after maintenance: it rebuilds the term index first, and stamps the
// statistics only when the manifest does not then mark its term index complete.
//
// Blocking: superfiles are read one after another, one reader and one dictionary at a
// time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/term_stats.h"
#include "supertable/table_error.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}
namespace korvel::supertable::table {
class SupertableInner;
class Supertable;
}

namespace korvel::supertable::stamp {

class FreshTermShares;

// Terms per document-frequency lookup.
inline constexpr size_t kTermStatsBatch = 8192;
// Fewer listed superfiles than this publish no statistics (one superfile's own
// dictionary already holds its table-wide frequencies).
inline constexpr size_t kTermStatsMinSuperfiles = 2;

// A failed statistics build: the error, the query error of a failed open, and the
// lower error behind a failed read or upload (so a permission refusal stays one).
struct TermStatsFailure {
  manifest::term_stats::TermStatsError error;
  std::shared_ptr<const error::QueryError> open_cause;
  std::shared_ptr<const error::LowerError> cause;
  error::BuildError to_build_error() const;
};

using ReaderPtr = std::shared_ptr<const superfile::reader::SuperfileReader>;
using ReaderOpener = std::function<Result<ReaderPtr, error::QueryError>(const manifest::SuperfileEntry&)>;

// The sidecar bytes over `entries`: every id covered (sorted byte-wise), frequencies
// summed per term key.
Result<std::vector<uint8_t>, TermStatsFailure> build_term_stats(const manifest::EntryList& entries,
                                                                const schema::LegacyNames& legacy,
                                                                const ReaderOpener& open);

// True when new statistics were committed.
Result<bool, error::BuildError> stamp_term_stats(const std::shared_ptr<table::SupertableInner>& table);

struct TermStatsRefresh {
  bool index_committed = false;
  bool stats_committed = false;
};
// The term-index rebuild (taking the shares in `shares`, which may be null), then the
// statistics stamp unless the index is complete.
Result<TermStatsRefresh, error::BuildError> refresh_term_stats(const table::Supertable& table,
                                                               FreshTermShares* shares = nullptr);

}  // namespace korvel::supertable::stamp
