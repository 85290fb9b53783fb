// Full-text summaries: merges, prefix questions, part pruning, and a randomised check
// that pruning never drops a part or superfile holding a probed term.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "supertable/manifest/aggregates.h"
#include "supertable/manifest/fts_summary.h"
#include "supertable/manifest/list_prune.h"
#include "supertable/manifest/term_range.h"

using namespace korvel::supertable::manifest;
using list::FtsSummaryAgg;
using term_range::as_bytes;

namespace {
std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
// Sets only the term range; bloom and length totals stay absent unless a test adds them.
FtsSummaryAgg ranged(std::string_view lo, std::string_view hi) {
  FtsSummaryAgg s;
  s.term_range = list::TermRange{b(lo), b(hi)};
  return s;
}
}  // namespace

TEST(ManifestFtsSummary, MergeFoldsBloomsAndKeepsRangesWithoutThem) {
  std::vector<std::string> left_terms, right_terms;
  for (int i = 0; i < 1600; ++i) left_terms.push_back("l" + std::to_string(i));
  for (int i = 0; i < 300; ++i) right_terms.push_back("r" + std::to_string(i));
  auto l = summary_of_terms(left_terms);
  auto r = summary_of_terms(right_terms);
  // The sizes must differ for the merge to have something to fold: 16 blocks against 4.
  ASSERT_EQ(l.bloom->blocks(), 16u);
  ASSERT_EQ(r.bloom->blocks(), 4u);
  l.merge_with(r);
  ASSERT_TRUE(l.bloom.has_value());
  // The larger bloom is folded down to the smaller one's size, as the smaller cannot be spread out
  // without its terms. Folding may add false positives but must not lose a term, which the two
  // loops below check.
  EXPECT_EQ(l.bloom->blocks(), 4u);
  for (const auto& t : left_terms) EXPECT_TRUE(l.may_contain_term(t)) << t;
  for (const auto& t : right_terms) EXPECT_TRUE(l.may_contain_term(t)) << t;
  // The two sets share no term, so the union holds 1900, yet the count stays at 1600. After a
  // merge it is a lower bound, not an exact number.
  EXPECT_EQ(l.n_terms_distinct, 1600u);

  // One side without a bloom: the merged summary has none but keeps range and lengths.
  auto a = ranged("b", "d");
  a.bloom = summary_of_terms({"b", "d"}).bloom;
  // One below the maximum, so adding 10 has to stop at UINT64_MAX instead of wrapping. The second
  // total adds normally: 5 + 6 = 11.
  a.length_totals = list::LengthTotals{UINT64_MAX - 1, 5};
  auto c = ranged("a", "c");
  c.length_totals = list::LengthTotals{10, 6};
  std::map<uint32_t, FtsSummaryAgg> self{{1, a}}, other{{1, c}, {2, ranged("x", "y")}};
  FtsSummaryAgg::merge(self, other);
  ASSERT_TRUE(self.contains(1));
  EXPECT_FALSE(self.at(1).bloom.has_value());
  // The merged range is the hull of both sides: the smaller minimum "a" and the larger maximum
  // "d".
  EXPECT_EQ(self.at(1).term_range, (list::TermRange{b("a"), b("d")}));
  EXPECT_EQ(self.at(1).length_totals, (list::LengthTotals{UINT64_MAX, 11}));
  EXPECT_EQ(self.at(2), other.at(2));  // inserted as is, even without a bloom

  auto no_range = ranged("m", "n");
  // A missing range acts as an empty one, so the merge takes over the other side's. Missing length
  // totals mean unknown instead: below, one side without them leaves the result without them.
  no_range.term_range.reset();
  no_range.merge_with(ranged("b", "c"));
  EXPECT_EQ(no_range.term_range, (list::TermRange{b("b"), b("c")}));
  auto lengths_one_side = ranged("a", "b");
  lengths_one_side.length_totals = list::LengthTotals{1, 1};
  lengths_one_side.merge_with(ranged("a", "b"));
  EXPECT_FALSE(lengths_one_side.length_totals.has_value());
}

TEST(ManifestFtsSummary, PrefixQuestions) {
  // The successor is the smallest string above everything that starts with the prefix. Trailing
  // 0xff bytes cannot be raised, so they are dropped and the byte before goes up: "ab\xff" gives
  // "ac". If nothing is left to raise, there is no upper bound.
  EXPECT_EQ(term_range::prefix_successor(as_bytes("ab\xff")), b("ac"));
  EXPECT_EQ(term_range::prefix_successor(as_bytes("\xff\xff")), std::nullopt);
  EXPECT_EQ(term_range::prefix_successor({}), std::nullopt);
  struct Case {
    std::string prefix, lo, hi;
    bool want;
  };
  // A range matches when it meets the span from the prefix up to, but not including, its
  // successor. For "ap" that span ends at "aq": a minimum of "aq" is just outside, a maximum of
  // "ap" just inside. Without a successor only the maximum counts, and "\xff" sorts below
  // "\xff\xff".
  for (const auto& c : std::vector<Case>{{"ap", "apple", "banana", true},
                                         {"ap", "aq", "b", false},
                                         {"ap", "a", "ao", false},
                                         {"ap", "a", "ap", true},
                                         {"", "x", "y", true},
                                         {"\xff\xff", "a", "\xff\xff", true},
                                         {"\xff\xff", "a", "\xff", false}}) {
    EXPECT_EQ(ranged(c.lo, c.hi).may_match_prefix(c.prefix), c.want) << c.prefix << " [" << c.lo << "," << c.hi << "]";
  }
  // A summary without a range describes no terms, so not even the empty prefix matches.
  EXPECT_FALSE(FtsSummaryAgg{}.may_match_prefix(""));

  list::Manifest m;
  // Passing nullopt leaves field 7 out of the part altogether, which means unknown and keeps the
  // part. An empty FtsSummaryAgg is a statement that there are no terms and lets the part be
  // pruned.
  auto part = [&](std::optional<FtsSummaryAgg> s) {
    list::ManifestPartEntry p;
    p.part_id = Uuid::new_v4();
    if (s) p.fts_summary_agg[7] = *s;
    m.parts.push_back(p);
    return p.part_id;
  };
  auto keep1 = part(ranged("apple", "banana"));
  part(ranged("aq", "b"));
  part(ranged("a", "ao"));
  auto keep2 = part(std::nullopt);
  part(FtsSummaryAgg{});
  EXPECT_EQ(list_prune::prune_parts_for_fts_prefix(m, 7, as_bytes("ap")), (std::vector<Uuid>{keep1, keep2}));
  EXPECT_EQ(list_prune::prune_parts_for_fts_prefix(m, 7, {}).size(), 4u);  // only the range-less part goes
  // No part has a summary for field 8, so none can be ruled out.
  EXPECT_EQ(list_prune::prune_parts_for_fts_prefix(m, 8, as_bytes("zz")).size(), 5u);
}

// Many small appends grouped into parts (fresh parts and appends onto a base part),
// some superfiles without a summary or without a bloom: every probed term and prefix
// must keep each superfile and part that holds a match.
TEST(ManifestFtsSummary, PruningNeverDropsAMatch) {
  // The fixed seed makes the generator repeat its sequence, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  const uint32_t field = 3;
  std::vector<std::string> vocab;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    int len = 1 + static_cast<int>(rng() % 6);
    // Ten possible bytes and at most six per term give many shared prefixes. 0xff is among them to
    // exercise prefixes whose last byte cannot be raised.
    for (int k = 0; k < len; ++k) t.push_back(static_cast<char>("abcdexyz\xc3\xff"[rng() % 10]));
    vocab.push_back(t);
  }
  struct Sf {
    std::shared_ptr<const SuperfileEntry> entry;
    std::set<std::string> terms;
  };
  std::vector<Sf> sfs;
  for (int i = 0; i < 300; ++i) {
    Sf sf;
    int n = static_cast<int>(rng() % 12);
    // Draws may repeat, so the set can hold fewer than n terms, and n = 0 gives a superfile with
    // no terms at all.
    for (int k = 0; k < n; ++k) sf.terms.insert(vocab[rng() % vocab.size()]);
    auto e = std::make_shared<SuperfileEntry>();
    e->id_min = i * 10;
    e->id_max = i * 10 + 9;
    e->birth_version = i;
    if (rng() % 10 != 0) {  // one in ten has no summary for the field
      auto s = summary_of_terms({sf.terms.begin(), sf.terms.end()}, list::LengthTotals{uint64_t(n), 1});
      if (rng() % 7 == 0) s.bloom.reset();
      e->fts_summary[field] = s;
    }
    sf.entry = e;
    sfs.push_back(std::move(sf));
  }
  // Parts: runs of superfiles; a run is either built at once or appended batch by batch
  // onto its base entry.
  struct Part {
    list::ManifestPartEntry entry;
    std::vector<size_t> members;
  };
  std::vector<Part> parts;
  for (size_t i = 0; i < sfs.size();) {
    // The minimum clips the last run to the superfiles that are left.
    size_t len = std::min<size_t>(1 + rng() % 20, sfs.size() - i);
    Part p;
    p.entry.part_id = Uuid::new_v4();
    bool incremental = rng() % 2;
    for (size_t k = i; k < i + len;) {
      size_t step = incremental ? std::min<size_t>(1 + rng() % 3, i + len - k) : len;
      std::vector<std::shared_ptr<const SuperfileEntry>> add;
      for (size_t j = k; j < k + step; ++j) {
        add.push_back(sfs[j].entry);
        p.members.push_back(j);
      }
      // The members already include this batch, so the size exceeds step only from the second
      // batch on. With batches of 3 and 2, the first call sees 3 > 3 and gets no base; the second
      // sees 5 > 2 and builds on the entry.
      auto agg = aggregates::compute(add, p.members.size() > step ? &p.entry : nullptr);
      // The results go back into the entry because the next batch uses it as its base.
      p.entry.scalar_stats_agg = agg.scalar_stats_agg;
      p.entry.id_range = agg.id_range;
      p.entry.fts_summary_agg = agg.fts_summary_agg;
      k += step;
    }
    parts.push_back(std::move(p));
    i += len;
  }
  list::Manifest m;
  for (const auto& p : parts) m.parts.push_back(p.entry);

  auto keeps_sf = [&](const SuperfileEntry& e, auto pred) {
    auto it = e.fts_summary.find(field);
    // A superfile without a summary for the field counts as kept, since nothing is known about its
    // terms.
    return it == e.fts_summary.end() || pred(it->second);
  };
  size_t checked = 0;
  for (int probe = 0; probe < 300; ++probe) {
    std::string t = vocab[rng() % vocab.size()];
    // The length runs from 0 to the whole term, so the empty prefix and full terms are probed too.
    std::string prefix = t.substr(0, rng() % (t.size() + 1));
    auto kept = list_prune::prune_parts_for_fts_prefix(m, field, as_bytes(prefix));
    std::set<Uuid> kept_parts(kept.begin(), kept.end());
    for (const auto& p : parts) {
      for (size_t j : p.members) {
        const auto& sf = sfs[j];
        bool has_term = sf.terms.contains(t);
        bool has_prefix = false;
        for (const auto& x : sf.terms) has_prefix |= x.starts_with(prefix);
        // Only real matches are asserted. Keeping a superfile or part without the term is allowed,
        // as blooms and ranges can give false positives.
        if (has_term) {
          ++checked;
          EXPECT_TRUE(keeps_sf(*sf.entry, [&](const FtsSummaryAgg& s) { return s.may_contain_term(t); }));
          auto it = p.entry.fts_summary_agg.find(field);
          EXPECT_TRUE(it == p.entry.fts_summary_agg.end() || it->second.may_contain_term(t)) << "part drops " << t;
        }
        if (has_prefix) {
          EXPECT_TRUE(keeps_sf(*sf.entry, [&](const FtsSummaryAgg& s) { return s.may_match_prefix(prefix); }));
          EXPECT_TRUE(kept_parts.contains(p.entry.part_id)) << "part drops prefix " << prefix;
        }
      }
    }
  }
  // Guards against an empty success: if the random data hardly ever held a probed term, the checks
  // above would prove nothing.
  EXPECT_GT(checked, 100u);
}
