// The kernels' k-best set against a full sort of everything offered: the kept pairs, their
// order and score bits, and the bar after every offer, over scores with many ties,
// signed zeros, infinities and NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <random>

#include "superfile/fts/reader/top_k.h"

namespace fr = korvel::superfile::fts::reader;

namespace {

// The first k of `offered` best first (NaN dropped, -0.0 equal to 0.0, ties by doc).
fr::Hits reference_top(fr::Hits offered, size_t k) {
  std::erase_if(offered, [](const auto& h) { return std::isnan(h.second); });
  fr::sort_hits(offered);
  if (offered.size() > k) offered.resize(k);
  return offered;
}

TEST(FtsTopK, KeepsTheBestKAndAnExactBarUnderTiesAndSpecialScores) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pool[] = {1.5f, 1.5f, 2.25f, 0.0f, -0.0f, -1.0f, inf, -inf, nan, 3.0f, 1e-30f, 0.125f};
  std::mt19937 rng(11);
  for (uint64_t k : {0u, 1u, 3u, 10u, 100u, 5000u}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<uint32_t> docs(2000);
      std::iota(docs.begin(), docs.end(), round == 3 ? 0xffffffffu - 2000 : 0u);
      std::shuffle(docs.begin(), docs.end(), rng);
      fr::TopK top(k, round == 2 ? 1 : k);
      fr::Hits offered;
      for (uint32_t d : docs) {
        const float s = round == 1 ? static_cast<float>(rng() % 1000) * 0.5f : pool[rng() % std::size(pool)];
        const auto before = reference_top(offered, k);
        const bool beats = k != 0 && !std::isnan(s) &&
                           (before.size() < k || reference_top({before.back(), {d, s}}, 1)[0].first == d);
        ASSERT_EQ(top.would_enter(s, d), beats) << "k " << k << " doc " << d;
        top.offer(s, d);
        offered.emplace_back(d, s);
        const auto now = reference_top(offered, k);
        ASSERT_EQ(top.full(), k != 0 && now.size() == k);
        if (top.full()) {
          ASSERT_EQ(top.bar_doc(), now.back().first);
          ASSERT_EQ(top.bar_score(), now.back().second);
        }
        if (offered.size() > 300) break;  // keeps the per-offer reference cheap
      }
      const auto want = reference_top(offered, k);
      const auto got = std::move(top).drain();
      ASSERT_EQ(got.size(), want.size()) << "k " << k;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "k " << k << " at " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(want[i].second))
            << "k " << k << " at " << i;
      }
    }
  }
}

TEST(FtsTopK, KeepingTiesAddsEveryPairTyingTheKthAfterTheBestK) {
  // The same best k and bar, then every other offered pair whose score equals the k-th
  // (ascending document): a caller that orders ties by something else needs them all.
  const float pool[] = {1.5f, 1.5f, 2.25f, 0.0f, -0.0f, 3.0f, 0.125f, 0.125f};
  std::mt19937 rng(5);
  for (uint64_t k : {1u, 3u, 10u, 100u}) {
    for (int round = 0; round < 3; ++round) {
      std::vector<uint32_t> docs(400);
      std::iota(docs.begin(), docs.end(), 0u);
      std::shuffle(docs.begin(), docs.end(), rng);
      fr::TopK plain(k), ties(k, fr::HeapHint(k, true));
      fr::Hits offered;
      for (uint32_t d : docs) {
        const float s = round == 0 ? 1.0f : pool[rng() % std::size(pool)];
        ASSERT_TRUE(!ties.full() || ties.would_enter(s, d) == (s >= ties.bar_score())) << "k " << k;
        plain.offer(s, d);
        ties.offer(s, d);
        offered.emplace_back(d, s);
        ASSERT_EQ(plain.full(), ties.full());
        if (plain.full()) ASSERT_EQ(plain.bar_doc(), ties.bar_doc());
      }
      auto want = reference_top(offered, offered.size());
      const float kth = reference_top(offered, k).back().second;
      std::erase_if(want, [&](const auto& h) { return h.second < kth; });
      const auto got = std::move(ties).drain();
      const auto best = std::move(plain).drain();
      ASSERT_EQ(got.size(), want.size()) << "k " << k << " round " << round;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "k " << k << " at " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(want[i].second)) << i;
        if (i < best.size()) EXPECT_EQ(got[i].first, best[i].first);
      }
    }
  }
}

}  // namespace

namespace {

TEST(FtsTopK, ARankSettlesWhichTiesOfTheKthScoreAreKept) {
  // With a tie rank (a merged superfile's rows), the k kept are the best by score, then
  // by rank; they come best first, equal scores by ascending document, each with its own
  // score bits. Asked to keep every tie as well, it keeps them all as without a rank.
  const float pool[] = {1.5f, 1.5f, 1.5f, 2.25f, 0.0f, -0.0f, 3.0f, 0.125f};
  std::mt19937 rng(17);
  for (uint64_t k : {1u, 3u, 10u, 100u}) {
    for (int round = 0; round < 4; ++round) {
      const uint32_t n = 400;
      std::vector<uint32_t> rank(n);
      std::iota(rank.begin(), rank.end(), 0u);
      std::shuffle(rank.begin(), rank.end(), rng);
      std::vector<uint32_t> docs(n);
      std::iota(docs.begin(), docs.end(), 0u);
      std::shuffle(docs.begin(), docs.end(), rng);
      fr::TopK ranked(k, fr::HeapHint(k, false, &rank)), all(k, fr::HeapHint(k, true, &rank)), plain(k, {k, true});
      fr::Hits offered;
      for (uint32_t d : docs) {
        const float s = round == 0 ? 1.0f : pool[rng() % std::size(pool)];
        for (auto* t : {&ranked, &all, &plain}) t->offer(s, d);
        offered.emplace_back(d, s);
      }
      // The reference: by score, then rank; the first k, then put by score and document.
      fr::Hits want = offered;
      std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return rank[a.first] < rank[b.first];
      });
      want.resize(std::min<size_t>(k, want.size()));
      std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
      });
      const auto got = std::move(ranked).drain();
      ASSERT_EQ(got.size(), want.size()) << "k " << k << " round " << round;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "k " << k << " round " << round << " at " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(want[i].second)) << i;
      }
      EXPECT_EQ(std::move(all).drain(), std::move(plain).drain()) << "k " << k << " round " << round;
    }
  }
}

}  // namespace
