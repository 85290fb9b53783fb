// Reciprocal-rank fusion on hand-made rankings: the fused scores, which hit a fused row
// keeps, the tie order, the cut at k, and rows known without a stable id.
#include <gtest/gtest.h>

#include <vector>

#include "supertable/query/hybrid/rrf_fuse.h"
#include "utils/int128.h"

namespace {

namespace mf = korvel::supertable::manifest;
using korvel::supertable::query::SuperfileHit;
using korvel::supertable::query::hybrid::rrf_fuse;

mf::SuperfileId sf(uint8_t first_byte) {
  mf::SuperfileId id;
  id.value.bytes[0] = first_byte;
  return id;
}

SuperfileHit hit(std::optional<korvel::StableId> id, uint8_t superfile, uint32_t row, float score = 9.0f) {
  return SuperfileHit{id, sf(superfile), row, score};
}

// The contribution of list position n, computed the way the fusion does it.
float c(int n) { return 1.0f / ((static_cast<float>(n) + 60.0f) + 1.0f); }

TEST(QueryHybridFuse, RowInBothListsSumsAndKeepsTheTextHit) {
  // Row 7 is first in both lists; the vector list saw it in another place (a hidden
  // cell) with its own score, which must not survive.
  std::vector<SuperfileHit> text{hit(7, 1, 3, 12.5f), hit(8, 1, 4)};
  std::vector<SuperfileHit> vec{hit(7, 9, 0, 0.1f), hit(9, 2, 0)};
  auto fused = rrf_fuse(text, vec, 10);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].stable_id, korvel::StableId(7));
  EXPECT_FLOAT_EQ(fused[0].score, 2.0f / 61.0f);
  EXPECT_EQ(fused[0].score, c(0) + c(0));
  EXPECT_EQ(fused[0].superfile_id, sf(1));
  EXPECT_EQ(fused[0].local_doc_id, 3u);
  // Rows 8 and 9 both hold second place in one list: equal scores, superfile 1 first.
  EXPECT_EQ(fused[1].stable_id, korvel::StableId(8));
  EXPECT_EQ(fused[2].stable_id, korvel::StableId(9));
  EXPECT_EQ(fused[1].score, c(1));
  EXPECT_EQ(fused[2].score, c(1));
}

TEST(QueryHybridFuse, TiesOrderBySuperfileBytesThenRowWhicheverListFoundThem) {
  // Every row is first in one list (score 1/61 each) or second in one list. The text
  // winner lives in a later superfile than the vector winner, so the vector one leads.
  mf::SuperfileId late;
  late.value.bytes[15] = 1;  // differs only in the last byte: bytewise, not by a prefix
  std::vector<SuperfileHit> text{SuperfileHit{1, late, 5, 0}, hit(2, 0, 9)};
  std::vector<SuperfileHit> vec{hit(3, 0, 7), hit(4, 0, 8)};
  auto fused = rrf_fuse(text, vec, 10);
  ASSERT_EQ(fused.size(), 4u);
  std::vector<korvel::StableId> order;
  for (const auto& h : fused) order.push_back(*h.stable_id);
  EXPECT_EQ(order, (std::vector<korvel::StableId>{3, 1, 4, 2}));
}

TEST(QueryHybridFuse, CutsAtKAndKeepsShorterLists) {
  std::vector<SuperfileHit> text{hit(1, 1, 0), hit(2, 1, 1), hit(3, 1, 2)};
  std::vector<SuperfileHit> vec{hit(4, 2, 0), hit(5, 2, 1), hit(6, 2, 2)};
  struct Case {
    uint64_t k;
    size_t want;
  };
  for (auto [k, want] : {Case{3, 3}, Case{6, 6}, Case{50, 6}, Case{0, 0}}) {
    auto fused = rrf_fuse(text, vec, k);
    EXPECT_EQ(fused.size(), want) << "k=" << k;
    for (size_t i = 1; i < fused.size(); ++i) EXPECT_GE(fused[i - 1].score, fused[i].score);
  }
  // k = 3 of six distinct rows: the two firsts, then the text second (superfile 1).
  auto three = rrf_fuse(text, vec, 3);
  EXPECT_EQ(*three[0].stable_id, 1);
  EXPECT_EQ(*three[1].stable_id, 4);
  EXPECT_EQ(*three[2].stable_id, 2);
}

TEST(QueryHybridFuse, OneListEmptyKeepsItsRankingWithRankScores) {
  std::vector<SuperfileHit> vec{hit(5, 3, 0, 0.9f), hit(6, 1, 0, 0.2f), hit(7, 2, 0, 0.1f)};
  for (bool text_side : {true, false}) {
    auto fused = text_side ? rrf_fuse(vec, {}, 10) : rrf_fuse({}, vec, 10);
    ASSERT_EQ(fused.size(), 3u);
    for (int n = 0; n < 3; ++n) {
      EXPECT_EQ(*fused[n].stable_id, 5 + n) << "the list's own order stands";
      EXPECT_EQ(fused[n].score, c(n));
    }
  }
  EXPECT_TRUE(rrf_fuse({}, {}, 10).empty());
}

TEST(QueryHybridFuse, RowsWithoutStableIdFuseByPlace) {
  // Same place without an id on both sides: one row. Same place with an id on one side
  // and without on the other: two rows. A row twice in one list adds twice and keeps
  // its first hit.
  std::vector<SuperfileHit> text{hit(std::nullopt, 4, 2, 1.0f), hit(11, 5, 1, 1.0f), hit(std::nullopt, 6, 0, 1.0f),
                                 hit(std::nullopt, 6, 0, 2.0f)};
  std::vector<SuperfileHit> vec{hit(std::nullopt, 5, 1), hit(std::nullopt, 4, 2)};
  auto fused = rrf_fuse(text, vec, 10);
  ASSERT_EQ(fused.size(), 4u);
  // (4,2): c(0) + c(1); (6,0): c(2) + c(3); (11 at 5,1) and (no id at 5,1): c(1), c(0).
  EXPECT_FALSE(fused[0].stable_id);
  EXPECT_EQ(fused[0].superfile_id, sf(4));
  EXPECT_EQ(fused[0].score, c(1) + c(0));
  EXPECT_FALSE(fused[1].stable_id);
  EXPECT_EQ(fused[1].superfile_id, sf(6));
  EXPECT_EQ(fused[1].score, c(3) + c(2));
  EXPECT_FALSE(fused[2].stable_id);
  EXPECT_EQ(fused[2].superfile_id, sf(5));
  EXPECT_EQ(fused[2].score, c(0));
  EXPECT_EQ(fused[3].stable_id, korvel::StableId(11));
  EXPECT_EQ(fused[3].score, c(1));
}

}  // namespace
