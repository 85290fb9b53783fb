// Where a phrase or a conjunction over one large superfile is cut into document ranges
// for several threads. build_work_units cuts by document count; the work of these
// queries follows the postings of their driving term (a conjunction's rarest term, each
// phrase's rarest member), and when that term's documents cluster (a table appended
// from several sources) one range holds most of it, its thread on the critical path
// while the other waits. RangeCuts moves the inner boundaries of a superfile's ranges
// to the driving term's block ends, so that each range walks about as many of its
// blocks. The ranges still partition the superfile's documents, and a unit's hits do
// not depend on where its range ends, so answers are the same under either cut.
//
// Computed once per superfile and query, by the first of its units that runs (the
// others wait for it): one cursor build of the driving term, no block decoded. Owned by
// the query's fan-out work and dropped with it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "superfile/reader/superfile_reader.h"
#include "supertable/manifest/term_index/term_index.h"

namespace korvel::supertable::query::fts {

struct ClauseLists;
struct LocatedTerms;

using DocSpan = std::pair<uint32_t, uint32_t>;

// The boundaries of `parts` ranges over [0, n_docs) (parts + 1 values, 0 first and
// n_docs last) that give each range about as many of the blocks whose last documents
// are `block_last_docs` (ascending); empty when the blocks cannot cut that many
// non-empty ranges (fewer blocks than parts, or ends outside the documents).
std::vector<uint32_t> cut_at_blocks(std::span<const uint32_t> block_last_docs, uint32_t n_docs, size_t parts);

// The term whose postings drive the query's work in a superfile whose located terms
// (with their document frequencies there) are `located`: the rarest required term of a
// conjunction, else the rarest member of the phrase with the most work; empty when none
// is located.
std::string driving_term(const ClauseLists& c, std::span<const manifest::term_index::TermLocation> located);

class RangeCuts {
 public:
  // `ranges[o]`: the document-count ranges of the query's superfile at place o, in
  // order (empty for a superfile run whole).
  explicit RangeCuts(std::vector<std::vector<DocSpan>> ranges);
  RangeCuts(const RangeCuts&) = delete;
  RangeCuts& operator=(const RangeCuts&) = delete;

  // The range the unit of `given` (one of place `order`'s ranges) walks: the same part
  // of the cut at the driving term's blocks, or `given` when that cut cannot be made.
  DocSpan range_of(size_t order, DocSpan given, const manifest::SuperfileId& id,
                   const superfile::reader::SuperfileReader& reader,
                   const ClauseLists& c, const LocatedTerms* located, const std::string& column,
                   std::optional<uint32_t> field_id) const;

 private:
  struct Place {
    std::vector<DocSpan> given;
    mutable std::once_flag once;
    mutable std::vector<uint32_t> bounds;  // empty: the given ranges stand
  };
  std::unique_ptr<Place[]> places_;
  size_t n_ = 0;
};

}  // namespace korvel::supertable::query::fts
