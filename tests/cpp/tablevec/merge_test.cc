// The global top-k merge and the table-wide shortlist: pure rankings, checked on small
// hand-made lists where the order and the de-duplication are visible.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "supertable/query/vector/global_shortlist.h"
#include "supertable/query/vector/rerank_task.h"
#include "supertable/query/vector/topk_merge.h"
#include "utils/int128.h"

namespace {

namespace qv = korvel::supertable::query::vector;
namespace mf = korvel::supertable::manifest;
using korvel::supertable::query::SuperfileHit;

constexpr float kNaNScore = std::numeric_limits<float>::quiet_NaN();

mf::SuperfileId sf(uint8_t first_byte) {
  mf::SuperfileId id;
  id.value.bytes[0] = first_byte;
  return id;
}

SuperfileHit hit(uint8_t file, uint32_t row, float score, std::optional<korvel::StableId> id) {
  return SuperfileHit{id, sf(file), row, score};
}

struct Key {
  uint8_t file;
  uint32_t row;
  bool operator==(const Key&) const = default;
};

std::vector<Key> keys(const qv::Hits& hits) {
  std::vector<Key> out;
  for (const auto& h : hits) out.push_back({h.superfile_id.value.bytes[0], h.local_doc_id});
  return out;
}

TEST(TableVectorMerge, OrderDedupAndBounds) {
  struct Case {
    const char* name;
    std::vector<qv::Hits> lists;
    size_t k;
    std::vector<Key> want;
  };
  const std::vector<Case> cases = {
      {"k zero", {{hit(1, 0, 0.1f, 1)}}, 0, {}},
      {"empty lists", {{}, {}}, 5, {}},
      {"k above distinct hits sorts all", {{hit(1, 0, 0.5f, 1)}, {hit(2, 0, 0.2f, 2)}}, 9, {{2, 0}, {1, 0}}},
      {"same id keeps the smaller score", {{hit(1, 0, 0.5f, 7)}, {hit(2, 3, 0.2f, 7)}}, 5, {{2, 3}}},
      {"same id and score: smaller superfile bytes", {{hit(9, 0, 0.2f, 7)}, {hit(3, 0, 0.2f, 7)}}, 5, {{3, 0}}},
      {"same id, score and file: smaller row", {{hit(3, 8, 0.2f, 7), hit(3, 2, 0.2f, 7)}}, 5, {{3, 2}}},
      {"id-less hits are never merged", {{hit(1, 0, 0.3f, std::nullopt)}, {hit(1, 0, 0.3f, std::nullopt)}}, 5,
       {{1, 0}, {1, 0}}},
      {"id-less hits count towards k", {{hit(1, 0, 0.1f, std::nullopt), hit(1, 1, 0.2f, std::nullopt)}, {hit(2, 0, 0.3f, 1)}},
       2, {{1, 0}, {1, 1}}},
      {"equal scores: superfile, row, then absent id first",
       {{hit(2, 0, 0.4f, 5), hit(1, 4, 0.4f, 6), hit(1, 3, 0.4f, 8), hit(1, 3, 0.4f, std::nullopt)}}, 9,
       {{1, 3}, {1, 3}, {1, 4}, {2, 0}}},
      {"NaN after every number, infinity included",
       {{hit(1, 0, kNaNScore, 1), hit(1, 1, std::numeric_limits<float>::infinity(), 2), hit(1, 2, -1.0f, 3)}}, 9,
       {{1, 2}, {1, 1}, {1, 0}}},
      {"NaN never displaces a number from the top k", {{hit(1, 0, kNaNScore, 1), hit(1, 1, kNaNScore, 2)}, {hit(2, 0, 9.0f, 3)}}, 1,
       {{2, 0}}},
      {"a NaN duplicate never replaces a scored one", {{hit(1, 0, 0.5f, 7)}, {hit(0, 0, kNaNScore, 7)}}, 5, {{1, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(qv::top_k_ascending(c.lists, c.k)), c.want) << c.name;
}

TEST(TableVectorMerge, ManyNaNsSortSafely) {
  // A comparator calling NaN equal to everything breaks sorting; mixing many NaNs with
  // numbers must still give the numbers in order, then the NaNs.
  qv::Hits list;
  for (uint32_t i = 0; i < 200; ++i) list.push_back(hit(1, i, i % 3 == 0 ? kNaNScore : float(200 - i), i));
  auto out = qv::top_k_ascending({list}, 200);
  ASSERT_EQ(out.size(), 200u);
  size_t numbers = 0;
  while (numbers < out.size() && !std::isnan(out[numbers].score)) ++numbers;
  for (size_t i = numbers; i < out.size(); ++i) EXPECT_TRUE(std::isnan(out[i].score));
  EXPECT_TRUE(std::is_sorted(out.begin(), out.begin() + numbers, qv::hit_before));
  EXPECT_EQ(numbers, 200u - 67u);
}

qv::GlobalShortlistEntry entry(uint64_t pos, uint64_t cell, uint32_t row, float estimate) {
  qv::GlobalShortlistEntry e;
  e.superfile_pos = pos;
  e.candidate.cell = cell;
  e.candidate.position = row;
  e.candidate.local_id = row;
  e.candidate.estimate = estimate;
  return e;
}

std::multiset<std::tuple<uint64_t, uint64_t, uint32_t>> ids(const std::vector<qv::GlobalShortlistEntry>& es) {
  std::multiset<std::tuple<uint64_t, uint64_t, uint32_t>> out;
  for (const auto& e : es) out.emplace(e.superfile_pos, e.candidate.cell, e.candidate.position);
  return out;
}

TEST(TableVectorShortlist, KeepsBestAndGroupFloors) {
  // Two groups: (0, 0) strong, (1, 0) weak; then a second stretch of (0, 0).
  const std::vector<qv::GlobalShortlistEntry> list = {
      entry(0, 0, 1, 9), entry(0, 0, 2, 8), entry(0, 0, 3, 7), entry(1, 0, 4, 1), entry(1, 0, 5, 2),
      entry(0, 0, 6, 0.5f)};
  using S = std::multiset<std::tuple<uint64_t, uint64_t, uint32_t>>;
  struct Case {
    const char* name;
    size_t keep, per_group;
    S want;
  };
  const std::vector<Case> cases = {
      {"best only", 2, 0, {{0, 0, 1}, {0, 0, 2}}},
      {"keep zero without floor", 0, 0, {}},
      {"keep zero with floor: each run's best", 0, 1, {{0, 0, 1}, {1, 0, 5}, {0, 0, 6}}},
      {"floor adds what missed the cut", 2, 1, {{0, 0, 1}, {0, 0, 2}, {1, 0, 5}, {0, 0, 6}}},
      {"floor of a group already kept adds nothing", 5, 2, {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {1, 0, 4}, {1, 0, 5}, {0, 0, 6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(qv::select_global_shortlist(list, c.keep, c.per_group)), c.want) << c.name;

  auto same = qv::select_global_shortlist(list, 6, 3);
  ASSERT_EQ(same.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(same[i].candidate.position, list[i].candidate.position);
}

TEST(TableVectorShortlist, TiesAndNaN) {
  // Equal estimates fall back to position, cell, row; NaN ranks below every number.
  const std::vector<qv::GlobalShortlistEntry> list = {entry(2, 0, 1, 1), entry(1, 5, 1, 1), entry(1, 4, 9, 1),
                                                      entry(1, 4, 3, 1), entry(0, 0, 0, kNaNScore)};
  using S = std::multiset<std::tuple<uint64_t, uint64_t, uint32_t>>;
  EXPECT_EQ(ids(qv::select_global_shortlist(list, 1, 0)), (S{{1, 4, 3}}));
  EXPECT_EQ(ids(qv::select_global_shortlist(list, 3, 0)), (S{{1, 4, 3}, {1, 4, 9}, {1, 5, 1}}));
  EXPECT_EQ(ids(qv::select_global_shortlist(list, 4, 0)).count({0, 0, 0}), 0u);
}

TEST(TableVectorShortlist, KeepsTheBestUnderTheEntryOrder) {
  // Many ties on few estimates (both zeros, NaNs of either sign) across positions and
  // cells: the kept set is the entry order's first `keep`, as a full sort gives it.
  const std::vector<float> pool = {0.5f, 0.25f, 0.0f, -0.0f, -1.0f, kNaNScore, -kNaNScore, 2.0f};
  std::mt19937 rng(3);
  std::vector<qv::GlobalShortlistEntry> list;
  for (uint32_t i = 0; i < 400; ++i) list.push_back(entry(rng() % 3, rng() % 4, i, pool[rng() % pool.size()]));
  auto sorted = list;
  std::sort(sorted.begin(), sorted.end(), qv::shortlist_entry_before);
  // The pooled form takes the candidates where each probe left them: one list per position.
  std::vector<std::vector<korvel::superfile::vector::reader::ScanCandidate>> per_pos(3);
  for (const auto& e : list) per_pos[e.superfile_pos].push_back(e.candidate);
  std::vector<qv::PooledCandidates> lists;
  for (uint64_t p : {2, 0, 1}) lists.push_back({p, per_pos[p]});
  for (size_t keep : {0, 1, 7, 50, 199, 399, 400, 500}) {
    const std::vector<qv::GlobalShortlistEntry> want(
        sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(keep, sorted.size())));
    EXPECT_EQ(ids(qv::select_global_shortlist(list, keep, 0)), ids(want)) << "keep " << keep;
    auto pooled = qv::select_pooled_shortlist(lists, keep);
    ASSERT_EQ(pooled.size(), lists.size());
    std::vector<qv::GlobalShortlistEntry> got;
    for (size_t l = 0; l < lists.size(); ++l)
      for (const auto& c : pooled[l]) got.push_back({lists[l].superfile_pos, c});
    EXPECT_EQ(ids(got), ids(want)) << "pooled, keep " << keep;
  }
}

TEST(TableVectorShortlist, KeepsTheBestOverManySpreads) {
  // Thousands of estimates, bunched within a few ulps, spread over every magnitude with
  // infinities and NaNs, or tied in runs: the cut falls inside a crowded stretch of
  // ranks and must still keep exactly the entry order's first `keep`.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::vector<std::pair<const char*, std::function<float()>>> spreads = {
      {"within a few ulps",
       [&] {
         float v = 0.5f;
         for (uint32_t s = rng() % 6; s > 0; --s) v = std::nextafter(v, 1.0f);
         return v;
       }},
      {"bunched near one value", [&] { return 0.7f + unit(rng) * 1e-5f; }},
      {"every magnitude, infinities and NaN",
       [&] {
         const uint32_t r = rng() % 50;
         if (r == 0) return kNaNScore;
         if (r == 1) return std::numeric_limits<float>::infinity();
         if (r == 2) return -std::numeric_limits<float>::infinity();
         return (rng() % 2 ? 1.0f : -1.0f) * std::ldexp(unit(rng), int(rng() % 200) - 100);
       }},
      {"runs of ties", [&] { return float(rng() % 40) / 8.0f; }},
  };
  for (const auto& [name, draw] : spreads) {
    std::vector<qv::GlobalShortlistEntry> list;
    for (uint32_t i = 0; i < 6000; ++i) list.push_back(entry(rng() % 2, rng() % 5, i, draw()));
    auto sorted = list;
    std::sort(sorted.begin(), sorted.end(), qv::shortlist_entry_before);
    std::vector<std::vector<korvel::superfile::vector::reader::ScanCandidate>> per_pos(2);
    for (const auto& e : list) per_pos[e.superfile_pos].push_back(e.candidate);
    const std::vector<qv::PooledCandidates> lists = {{1, per_pos[1]}, {0, per_pos[0]}};
    for (size_t keep : {1, 17, 3000, 5999}) {
      const std::vector<qv::GlobalShortlistEntry> want(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(keep));
      EXPECT_EQ(ids(qv::select_global_shortlist(list, keep, 0)), ids(want)) << name << ", keep " << keep;
      std::vector<qv::GlobalShortlistEntry> got;
      auto pooled = qv::select_pooled_shortlist(lists, keep);
      for (size_t l = 0; l < lists.size(); ++l)
        for (const auto& c : pooled[l]) got.push_back({lists[l].superfile_pos, c});
      EXPECT_EQ(ids(got), ids(want)) << name << ", pooled, keep " << keep;
    }
  }
}

}  // namespace

// A long shortlist is cut into shares reranked side by side: together they must be
// exactly the input, in order, or a candidate is lost (or scored twice).
TEST(VectorRerankShares, SharesPartitionTheCandidatesInOrder) {
  struct Case {
    size_t n, ways, floor;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases{
      {0, 4, 512, {0}},             // nothing to share: one empty share
      {511, 4, 512, {511}},         // under the floor: one share
      {1024, 2, 512, {512, 512}},   // two at the floor exactly
      {1023, 2, 512, {1023}},       // one short of two shares
      {2625, 2, 512, {1312, 1313}}, // the ways bound the count
      {2000, 13, 512, {666, 667, 667}},
      {10, 3, 0, {3, 3, 4}},        // no floor: the ways alone
      {5, 1, 1, {5}},
  };
  for (const auto& c : cases) {
    qv::RerankCandidates in(c.n);
    for (size_t i = 0; i < c.n; ++i) in[i].local_id = static_cast<uint32_t>(i);
    const auto shares = qv::rerank_shares(in, c.ways, c.floor);
    std::vector<size_t> sizes;
    std::vector<uint32_t> joined;
    for (const auto& s : shares) {
      sizes.push_back(s.candidates.size());
      EXPECT_TRUE(std::isinf(s.ceiling) && s.ceiling > 0) << "a share is never skipped";
      EXPECT_EQ(s.shared_out, shares.size() > 1) << "only a share among several keeps to its runner";
      for (const auto& cand : s.candidates) joined.push_back(cand.local_id);
    }
    EXPECT_EQ(sizes, c.sizes) << "n " << c.n << ", ways " << c.ways << ", floor " << c.floor;
    std::vector<uint32_t> want(c.n);
    for (size_t i = 0; i < c.n; ++i) want[i] = static_cast<uint32_t>(i);
    EXPECT_EQ(joined, want) << "n " << c.n;
  }
}
