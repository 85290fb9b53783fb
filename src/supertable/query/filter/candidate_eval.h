// A candidate plan against one opened superfile: LIKE leaves expanded into the
// dictionary terms they can match, an estimate of the matching rows from document
// frequencies, and the evaluation into a bitmap of candidate local doc ids.
//
// Leaves name table columns; each superfile is read under the name it stored the field by
// (resolved from the leaf's field id), so superfiles written before a rename still match.
// All calls block on the superfile's reads (run them on the I/O runtime); dictionary
// walks run as one job on the given CPU pool (the default pool when null). One plan may
// be evaluated for many superfiles at once; nothing is cached between calls.
#pragma once
#include <roaring/roaring.hh>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "superfile/reader/superfile_reader.h"
#include "supertable/query/filter/candidate_plan.h"

namespace korvel::superfile::fts::reader {
class FetchedTermMemo;
}

namespace korvel::supertable::query::filter {

using superfile::reader::FtsCallStats;
using superfile::reader::ReadError;
using superfile::reader::SuperfileReader;

// Per table column name, the postings of that column already fetched for this superfile.
using TermMemos = std::unordered_map<std::string, std::shared_ptr<const superfile::fts::reader::FetchedTermMemo>>;
// Whether full dictionary walks (suffix and substring patterns) are allowed on a column.
using FullWalkPolicy = std::function<bool(std::string_view column)>;

// Most terms a single LIKE pattern may expand to; past it the pattern stops restricting.
inline constexpr size_t kLikeExpansionCap = 1024;

// Sums the counters of `b` into `a`.
void add_stats(FtsCallStats& a, const FtsCallStats& b);

struct Expanded {
  CandidatePlan plan;  // holds no LikeLeaf
  FtsCallStats stats;
};
struct Estimated {
  uint64_t rows = 0;
  FtsCallStats stats;
};
struct Evaluated {
  std::optional<::Roaring> rows;  // none: every row may match
  FtsCallStats stats;
};

// A LIKE leaf as the dictionary terms it can match in this superfile.
Result<Expanded, ReadError> expand_like(const LikeLeaf& leaf, const SuperfileReader& reader, bool allow_full_walk,
                                        runtime_bridge::CpuPool* pool);
// The plan with its LIKE leaves expanded.
Result<Expanded, ReadError> expand(const CandidatePlan& plan, const SuperfileReader& reader,
                                   const FullWalkPolicy& allow_full_walk, runtime_bridge::CpuPool* pool);
// An upper bound of the rows that can match, from document frequencies only: those of
// `memos` (may be null) for leaves whose column memo holds every term, else the
// superfile's dictionary.
Result<Estimated, ReadError> estimate(const CandidatePlan& plan, const SuperfileReader& reader,
                                      runtime_bridge::CpuPool* pool, const TermMemos* memos = nullptr);
// The candidate rows (deleted rows included: callers subtract them).
Result<Evaluated, ReadError> evaluate(const CandidatePlan& plan, const SuperfileReader& reader,
                                      const TermMemos* memos, runtime_bridge::CpuPool* pool);

}  // namespace korvel::supertable::query::filter
