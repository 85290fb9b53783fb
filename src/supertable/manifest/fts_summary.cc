/*
 * Builds term summaries of full-text fields, merges them, and uses them to rule out parts that
 * cannot match a query. A summary holds an inclusive term range in byte order and, optionally, a
 * bloom filter. Both may admit an absent term but must not reject a present one, so merging widens
 * them or drops the bloom. Sorting, merging and pruning share compare_bytes because they must
 * agree on the order.
 */
#include "supertable/manifest/fts_summary.h"

#include <algorithm>

#include "supertable/manifest/list_prune.h"
#include "supertable/manifest/term_range.h"
#include "utils/saturating.h"

namespace korvel::supertable::manifest {

namespace term_range {

int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto r = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The smallest byte string above all strings that start with prefix: "ab" gives "ac", and the
// bytes 61 FF give 62 once the trailing FF is dropped. An empty or all-FF prefix has none, which
// callers treat as no upper bound.
std::optional<std::vector<uint8_t>> prefix_successor(std::span<const uint8_t> prefix) {
  std::vector<uint8_t> s(prefix.begin(), prefix.end());
  while (!s.empty() && s.back() == 0xFF) s.pop_back();
  if (s.empty()) return std::nullopt;
  ++s.back();
  return s;
}

namespace {
// Strings with the prefix fill the half-open interval from prefix to succ, so the range meets it
// when max >= prefix and min < succ. For "ap" the successor is "aq": "apple" to "banana" overlaps,
// "b" to "c" does not.
bool overlaps_with(std::span<const uint8_t> prefix, const std::optional<std::vector<uint8_t>>& succ,
                   std::span<const uint8_t> min, std::span<const uint8_t> max) {
  if (prefix.empty()) return true;
  if (compare_bytes(max, prefix) < 0) return false;
  if (!succ) return true;
  return compare_bytes(min, *succ) < 0;
}
}  // namespace

bool prefix_overlaps_range(std::span<const uint8_t> prefix, std::span<const uint8_t> min,
                           std::span<const uint8_t> max) {
  return overlaps_with(prefix, prefix_successor(prefix), min, max);
}

}  // namespace term_range

list::FtsSummaryAgg summary_of_terms(std::vector<std::string> terms, std::optional<list::LengthTotals> lengths) {
  std::sort(terms.begin(), terms.end(), [](const std::string& a, const std::string& b) {
    return term_range::compare_bytes(term_range::as_bytes(a), term_range::as_bytes(b)) < 0;
  });
  // unique removes only neighbouring duplicates, so the sort has to come first; it also puts the
  // range bounds at front and back.
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  list::FtsSummaryAgg s;
  s.n_terms_distinct = terms.size();
  s.length_totals = lengths;
  bloom::BloomBuilder b(bloom::BloomBuilder::blocks_for_terms(terms.size()));
  for (const auto& t : terms) b.insert(std::string_view(t));
  s.bloom = std::move(b).freeze();
  if (!terms.empty()) {
    s.term_range = list::TermRange{std::vector<uint8_t>(terms.front().begin(), terms.front().end()),
                                   std::vector<uint8_t>(terms.back().begin(), terms.back().end())};
  }
  return s;
}

namespace list_prune {

std::vector<Uuid> prune_parts_for_fts_prefix(const list::Manifest& manifest, uint32_t field,
                                             std::span<const uint8_t> prefix) {
  auto succ = term_range::prefix_successor(prefix);
  std::vector<Uuid> out;
  for (const auto& p : manifest.parts) {
    auto it = p.fts_summary_agg.find(field);
    // No summary for the field means nothing is known, so the part is kept; a summary without a
    // term range means no terms, so the part is dropped below.
    if (it == p.fts_summary_agg.end()) {
      out.push_back(p.part_id);
      continue;
    }
    const auto& r = it->second.term_range;
    if (!r) continue;
    if (term_range::compare_bytes(prefix, r->max_term) > 0) continue;
    if (succ && term_range::compare_bytes(r->min_term, *succ) >= 0) continue;
    out.push_back(p.part_id);
  }
  return out;
}

}  // namespace list_prune

}  // namespace korvel::supertable::manifest

namespace korvel::supertable::manifest::list {

namespace tr = ::korvel::supertable::manifest::term_range;

void FtsSummaryAgg::merge_with(const FtsSummaryAgg& o) {
  if (bloom && o.bloom) {
    // Bits can be combined only between filters of equal size, so both are brought to the smaller
    // block count. If folding fails, merged stays empty and the result has no bloom.
    uint32_t k = std::min(bloom->blocks(), o.bloom->blocks());
    auto a = bloom->folded_to(k);
    auto b = o.bloom->folded_to(k);
    std::optional<bloom::Bloom> merged;
    if (a && b) {
      auto x = a->to_bytes();
      auto y = b->to_bytes();
      if (x.size() == y.size()) {
        for (size_t i = 0; i < x.size(); ++i) x[i] |= y[i];
        merged = bloom::Bloom::from_bytes(x);
      }
    }
    bloom = std::move(merged);
  } else {
    // The bloom of one side alone would reject terms of the other, so none is kept;
    // may_contain_term then relies on the range.
    bloom.reset();
  }
  if (term_range && o.term_range) {
    if (tr::compare_bytes(o.term_range->min_term, term_range->min_term) < 0)
      term_range->min_term = o.term_range->min_term;
    if (tr::compare_bytes(o.term_range->max_term, term_range->max_term) > 0)
      term_range->max_term = o.term_range->max_term;
  } else if (o.term_range) {
    term_range = o.term_range;
  }
  // The overlap of the two term sets is unknown, so the larger count serves as a lower bound: 100
  // and 80 give 100, though the union may hold up to 180.
  n_terms_distinct = std::max(n_terms_distinct, o.n_terms_distinct);
  if (length_totals && o.length_totals) {
    length_totals->total_tokens =
        ::korvel::utils::saturating_add(length_totals->total_tokens, o.length_totals->total_tokens);
    length_totals->n_scored_docs =
        ::korvel::utils::saturating_add(length_totals->n_scored_docs, o.length_totals->n_scored_docs);
  } else {
    // Totals from one side alone would pass for totals of both, so they are dropped.
    length_totals.reset();
  }
}

// A merged summary without a bloom keeps its term range and length totals: removing the
// field would lose prefix pruning and table-wide length statistics for nothing.
void FtsSummaryAgg::merge(std::map<uint32_t, FtsSummaryAgg>& self, const std::map<uint32_t, FtsSummaryAgg>& other) {
  for (const auto& [id, s] : other) {
    auto it = self.find(id);
    if (it == self.end())
      self.emplace(id, s);
    else
      it->second.merge_with(s);
  }
}

bool FtsSummaryAgg::may_match_prefix(std::span<const uint8_t> prefix) const {
  if (!term_range) return false;
  return tr::prefix_overlaps_range(prefix, term_range->min_term, term_range->max_term);
}

bool FtsSummaryAgg::may_contain_term(std::span<const uint8_t> term) const {
  if (!term_range) return false;
  if (tr::compare_bytes(term, term_range->min_term) < 0) return false;
  if (tr::compare_bytes(term, term_range->max_term) > 0) return false;
  return !bloom || bloom->contains(term);
}

}  // namespace korvel::supertable::manifest::list
