// Summary of one full-text column's term dictionary in a superfile or a part: length
// totals for table-wide BM25 statistics, the term range and bloom for pruning, and the
// distinct-term count. The codec carries it; merging and prefix questions are in
// fts_summary.cc.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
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

  // Turns this summary into the summary of the union of its documents and `other`'s.
  // Blooms that cannot be combined are dropped; the term range and length totals stay.
  void merge_with(const FtsSummaryAgg& other);
  // Merges `other` into `self` field by field (fields only `other` has are copied).
  static void merge(std::map<uint32_t, FtsSummaryAgg>& self,
                    const std::map<uint32_t, FtsSummaryAgg>& other);
  // True when a term starting with `prefix` may occur (false without a term range).
  bool may_match_prefix(std::span<const uint8_t> prefix) const;
  bool may_match_prefix(std::string_view prefix) const {
    return may_match_prefix(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()));
  }
  // True when `term` itself may occur: inside the term range and, with a bloom, in it.
  bool may_contain_term(std::span<const uint8_t> term) const;
  bool may_contain_term(std::string_view term) const {
    return may_contain_term(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(term.data()), term.size()));
  }
};

using FtsSummaryMap = std::map<uint32_t, FtsSummaryAgg>;

}  // namespace korvel::supertable::manifest::list
