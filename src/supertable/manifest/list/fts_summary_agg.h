// Summary of one full-text column's term dictionary in a superfile or a part: length
// totals for table-wide BM25 statistics, the term range and bloom for pruning, and the
// distinct-term count. Built and merged by the statistics layer; carried here.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "supertable/manifest/bloom/bloom.h"

namespace korvel::supertable::manifest::list {

struct LengthTotals {
  uint64_t total_tokens = 0;
  uint64_t n_scored_docs = 0;
  bool operator==(const LengthTotals&) const = default;
};

struct TermRange {
  std::vector<uint8_t> min_term;
  std::vector<uint8_t> max_term;
  bool operator==(const TermRange&) const = default;
};

struct FtsSummaryAgg {
  std::optional<LengthTotals> length_totals;
  std::optional<TermRange> term_range;
  std::optional<bloom::Bloom> bloom;
  uint64_t n_terms_distinct = 0;
  bool operator==(const FtsSummaryAgg&) const = default;
};

using FtsSummaryMap = std::map<uint32_t, FtsSummaryAgg>;

}  // namespace korvel::supertable::manifest::list
