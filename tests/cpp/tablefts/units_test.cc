// Work units, the shared top-k, the final selection, idf arithmetic and the per-handle
// idf cache: the parts of table-level BM25 that need no table.
#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <bit>
#include <cmath>
#include <limits>
#include <algorithm>
#include <functional>
#include <random>

#include "fts_table.h"
#include "supertable/query/fts/global_idf.h"
#include "supertable/query/fts/work_units.h"
#include "supertable/table/fts_stats_cache.h"
#include "utils/int128.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;
namespace mf = supertable::manifest;
using supertable::query::SuperfileHit;

mf::EntryPtr sized(uint64_t n, uint8_t tag = 0) {
  auto e = std::make_shared<mf::SuperfileEntry>();
  e->n_docs = n;
  e->superfile_id.value.bytes[0] = tag;
  return e;
}

using Ranges = std::vector<std::optional<std::pair<uint32_t, uint32_t>>>;
Ranges ranges_of(const std::vector<fts::WorkUnit>& units) {
  Ranges out;
  for (const auto& u : units) out.push_back(u.range);
  return out;
}

TEST(TableFtsWorkUnits, SplitsOnlyLargeSuperfilesByShareAndSize) {
  using R = std::pair<uint32_t, uint32_t>;
  struct Case {
    std::vector<uint64_t> sizes;
    bool split;
    size_t threads;
    Ranges want;
  };
  const Case cases[] = {
      // 8 ranges of 125000 for the large one; the small one's share rounds to 0: one unit.
      {{1000000, 10000}, true, 8,
       {R{0, 125000}, R{125000, 250000}, R{250000, 375000}, R{375000, 500000}, R{500000, 625000}, R{625000, 750000},
        R{750000, 875000}, R{875000, 1000000}, std::nullopt}},
      // Capped at one range per 50000 documents.
      {{250000}, true, 16, {R{0, 50000}, R{50000, 100000}, R{100000, 150000}, R{150000, 200000}, R{200000, 250000}}},
      {{100001}, true, 3, {R{0, 50001}, R{50001, 100001}}},
      {{99999}, true, 16, {std::nullopt}},
      // A superfile counting no documents keeps a whole unit: its count may be missing.
      {{0, 200000}, true, 2, {std::nullopt, R{0, 100000}, R{100000, 200000}}},
      {{uint64_t{1} << 32, 200000}, true, 2, {std::nullopt, std::nullopt}},
      {{0, 200000}, false, 2, {std::nullopt, std::nullopt}},
      {{0, 200000}, true, 1, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    mf::EntryList list;
    for (size_t i = 0; i < c.sizes.size(); ++i) list.push_back(sized(c.sizes[i], static_cast<uint8_t>(i)));
    auto units = fts::build_work_units(list, c.split, c.threads);
    EXPECT_EQ(ranges_of(units), c.want) << c.sizes.size() << " superfiles, threads " << c.threads;
  }
  EXPECT_TRUE(fts::build_work_units({}, true, 4).empty());
}

TEST(TableFtsSharedTopK, DeniedRowsAndTiesNeverRaiseTheThreshold) {
  fts::SharedTopK top(2);
  EXPECT_EQ(top.threshold(), -std::numeric_limits<float>::infinity());
  Roaring deny;
  deny.add(7);
  // The best candidate is deleted: the k-th stays among live rows.
  const std::vector<std::pair<uint32_t, float>> a{{7, 9.0f}, {1, 3.0f}, {2, 2.0f}};
  top.merge(a, &deny);
  EXPECT_EQ(top.threshold(), 2.0f);
  // Equal to the lowest score: refused, and a lower batch never lowers the threshold.
  const std::vector<std::pair<uint32_t, float>> b{{3, 2.0f}, {4, 1.0f}};
  top.merge(b, nullptr);
  EXPECT_EQ(top.threshold(), 2.0f);
  const std::vector<std::pair<uint32_t, float>> c{{5, 5.0f}};
  top.merge(c, nullptr);
  EXPECT_EQ(top.threshold(), 3.0f);
  // A second top-k whose heap is full at a lower k-th score cannot lower a published one.
  fts::SharedTopK zero(0);
  zero.merge(a, nullptr);
  EXPECT_EQ(zero.threshold(), -std::numeric_limits<float>::infinity());
}

TEST(TableFtsSharedTopK, OrderKeyIsTotal) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float order[] = {-nan, -INFINITY, -1.0f, -0.0f, 0.0f, 1.0f, INFINITY, nan};
  for (size_t i = 1; i < std::size(order); ++i)
    EXPECT_LT(fts::score_order_key(order[i - 1]), fts::score_order_key(order[i])) << i;
}

SuperfileHit hit(float score, std::optional<int64_t> id, uint32_t row = 0) {
  return SuperfileHit{id ? std::optional<StableId>(*id) : std::nullopt, {}, row, score};
}

TEST(TableFtsSelect, TiesAtTheKthScoreResolveByStableIdWhateverTheListOrder) {
  // Ids are attached only to the survivors of the cut; ties at the 3rd score are 2.0.
  std::vector<std::vector<SuperfileHit>> lists{{hit(2.0f, std::nullopt, 40), hit(1.0f, std::nullopt, 1)},
                                               {hit(5.0f, std::nullopt, 10), hit(2.0f, std::nullopt, 30)},
                                               {hit(2.0f, std::nullopt, 20)}};
  size_t attached = 0;
  auto attach = [&](std::vector<SuperfileHit>& hits) -> Result<void, fts::QueryError> {
    attached = hits.size();
    for (auto& h : hits) h.stable_id = h.local_doc_id;  // rows stand for ids here
    return {};
  };
  const std::vector<uint32_t> want{10, 20, 30};
  std::vector<size_t> order{0, 1, 2};
  do {
    std::vector<std::vector<SuperfileHit>> perm;
    for (size_t i : order) perm.push_back(lists[i]);
    auto got = fts::select_top_k_stable(perm, 3, attach);
    ASSERT_TRUE(got.has_value());
    std::vector<uint32_t> rows;
    for (const auto& h : *got) rows.push_back(h.local_doc_id);
    EXPECT_EQ(rows, want);
    EXPECT_EQ(attached, 4u);  // the 1.0 hit was cut before ids were attached
  } while (std::next_permutation(order.begin(), order.end()));
  // More room than hits: everything survives, ordered; a failed attachment fails.
  auto all = fts::select_top_k_stable(lists, 10, attach);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 5u);
  auto failed = fts::select_top_k_stable(lists, 1, [](std::vector<SuperfileHit>&) -> Result<void, fts::QueryError> {
    return unexpected(fts::QueryError::internal("boom"));
  });
  EXPECT_FALSE(failed.has_value());
}

// Hits that arrive with their stable ids (a dense superfile's) take the same top k, in
// the same order, as the same hits given their ids after the cut: ties across lists and
// within one, 0.0 against -0.0, fewer hits than k.
TEST(TableFtsSelect, HitsWithIdsSelectAsTheyWouldWithIdsAttached) {
  std::mt19937 rng(11);
  const float scores[] = {4.0f, 2.5f, 2.5f, 1.0f, 0.0f, -0.0f};
  for (size_t k : {1u, 3u, 8u, 40u}) {
    std::vector<std::vector<SuperfileHit>> with_ids(4), without(4);
    for (uint32_t row = 0; row < 30; ++row) {
      const size_t list = rng() % 4;
      const float s = scores[rng() % std::size(scores)];
      with_ids[list].push_back(hit(s, 1000 - static_cast<int64_t>(row), row));
      without[list].push_back(hit(s, std::nullopt, row));
    }
    auto attach = [](std::vector<SuperfileHit>& hits) -> Result<void, fts::QueryError> {
      for (auto& h : hits) h.stable_id = 1000 - static_cast<int64_t>(h.local_doc_id);
      return {};
    };
    auto want = fts::select_top_k_stable(without, k, attach);
    auto got = fts::select_top_k_stable(with_ids, k, nullptr);
    ASSERT_TRUE(want.has_value() && got.has_value());
    ASSERT_EQ(got->size(), want->size()) << "k " << k;
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].local_doc_id, (*want)[i].local_doc_id) << "k " << k << " rank " << i;
      EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>((*want)[i].score));
    }
  }
}

// One unit's hits come best first; their final order (ties by stable id, a hit without
// one first, 0.0 and -0.0 kept in list order) is the one a full stable sort gives.
TEST(TableFtsSelect, ADescendingListOrdersItsTiesAsAFullSort) {
  std::mt19937 rng(23);
  const float scores[] = {3.0f, 2.0f, 2.0f, 2.0f, 1.0f, 0.0f, -0.0f};
  auto before = [](const SuperfileHit& a, const SuperfileHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.stable_id.has_value() != b.stable_id.has_value()) return !a.stable_id.has_value();
    return a.stable_id && *a.stable_id < *b.stable_id;
  };
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<SuperfileHit> list;
    const uint32_t n = 1 + rng() % (trial % 4 == 0 ? 300 : 40);  // long runs of ties too
    for (uint32_t row = 0; row < n; ++row) list.push_back(hit(scores[rng() % std::size(scores)], std::nullopt, row));
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    std::vector<int64_t> ids(n);
    // Some trials repeat ids: equal ids keep their list order, as in the stable sort.
    for (uint32_t i = 0; i < n; ++i) ids[i] = 500 + (trial % 3 == 1 ? i / 2 : i);
    std::shuffle(ids.begin(), ids.end(), rng);
    auto attach = [&](std::vector<SuperfileHit>& hits) -> Result<void, fts::QueryError> {
      for (auto& h : hits)
        if (h.local_doc_id % 7 != 3) h.stable_id = ids[h.local_doc_id];
      return {};
    };
    for (size_t k : {1u, 5u, 100u, 400u}) {
      std::vector<SuperfileHit> want = fts::cut_to_kth(list, k);
      ASSERT_TRUE(attach(want).has_value());
      std::stable_sort(want.begin(), want.end(), before);
      if (want.size() > k) want.resize(k);
      auto got = fts::select_top_k_stable({list}, k, attach);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), want.size()) << "trial " << trial << " k " << k;
      for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].local_doc_id, want[i].local_doc_id) << "trial " << trial << " k " << k << " rank " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>(want[i].score));
      }
    }
  }
}

// The shared k-th score after each merge is the k-th best of every live score merged so
// far, whether the k fill within one merge or across several, and whether a batch comes
// best first (as a unit hands its hits over) or in no order.
TEST(TableFtsSharedTopK, KthAfterEveryMergeMatchesAFullSort) {
  std::mt19937 rng(5);
  const float scores[] = {2.0f, 1.5f, 0.0f, -0.0f, 1.5f, 3.0f, 0.25f};
  for (bool best_first : {false, true})
  for (size_t k : {1u, 4u, 17u, 200u}) {
    std::vector<SuperfileHit> hits;
    for (uint32_t row = 0; row < 60; ++row) hits.push_back(hit(scores[rng() % std::size(scores)], std::nullopt, row));
    fts::SharedTopK top(k);
    std::vector<float> live;
    for (size_t from = 0; from < hits.size(); from += 7) {
      std::vector<std::pair<uint32_t, float>> batch;
      for (size_t i = from; i < std::min(hits.size(), from + 7); ++i) batch.emplace_back(hits[i].local_doc_id, hits[i].score);
      if (best_first) std::ranges::stable_sort(batch, std::greater<>(), [](const auto& p) { return p.second; });
      top.merge(batch, nullptr);
      for (const auto& [row, s] : batch) live.push_back(s);
      auto sorted = live;
      std::sort(sorted.begin(), sorted.end(), std::greater<>());
      const float kth = sorted.size() >= k ? sorted[k - 1] : -std::numeric_limits<float>::infinity();
      EXPECT_EQ(top.threshold(), kth) << "k " << k << " after " << live.size() << (best_first ? " best first" : "");
    }
  }
}

TEST(TableFtsIdf, FormulaClampsDocumentFrequencyToTheCount) {
  EXPECT_EQ(fts::bm25_idf(100, 0), static_cast<float>(std::log(100.5 / 0.5 + 1.0)));
  EXPECT_EQ(fts::bm25_idf(100, 10), static_cast<float>(std::log(90.5 / 10.5 + 1.0)));
  EXPECT_EQ(fts::bm25_idf(100, 500), static_cast<float>(std::log(0.5 / 100.5 + 1.0)));
}

TEST(TableFtsIdf, CacheAnswersOnlyItsSnapshotAndEmptiesWhenFull) {
  FtsTable t;
  std::vector<mf::SnapshotPtr> s;  // ascending manifest ids
  for (int i = 0; i < 3; ++i) {
    t.append(make_docs(100 * i, 2, i));
    s.push_back(t.current());
  }
  using Values = std::vector<std::optional<float>>;
  supertable::table::GlobalIdfCache cache;
  cache.insert(s[1], "body", {{"a", 1.5f}, {"b", 2.5f}});
  EXPECT_EQ(cache.get(s[1], "body", {"a", "c", "b"}), (Values{1.5f, std::nullopt, 2.5f}));
  EXPECT_EQ(cache.get(s[1], "other", {"a"}), (Values{std::nullopt}));
  EXPECT_EQ(cache.get(s[2], "body", {"a"}), (Values{std::nullopt}));
  // Another snapshot of the same manifest id is another key.
  EXPECT_EQ(cache.get(std::make_shared<const mf::ManifestSnapshot>(*s[1]), "body", {"a"}), (Values{std::nullopt}));
  cache.insert(s[0], "body", {{"c", 9.0f}});  // older: ignored
  EXPECT_TRUE(cache.holds(s[1]));
  EXPECT_EQ(cache.size(), 2u);
  cache.insert(s[2], "body", {{"c", 3.0f}});  // newer: starts over
  EXPECT_EQ(cache.get(s[2], "body", {"a", "c"}), (Values{std::nullopt, 3.0f}));

  std::vector<std::pair<std::string, float>> many;
  for (int i = 0; i < 65000; ++i) many.emplace_back("t" + std::to_string(i), 1.0f);
  cache.insert(s[2], "body", many);
  EXPECT_EQ(cache.size(), 65001u);
  std::vector<std::pair<std::string, float>> more;
  for (int i = 0; i < 600; ++i) more.emplace_back("u" + std::to_string(i), 2.0f);
  cache.insert(s[2], "body", more);
  EXPECT_EQ(cache.size(), 600u);
}

}  // namespace
}  // namespace korvel::tablefts
