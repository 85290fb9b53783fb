// The multi-cell probe over two threads: large cells whose every row is reranked go in
// shares, and cells and shares handed to a helper give the hits and counts one thread
// probing every cell whole gives, score bit for score bit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "mc_support.h"
#include "runtime_bridge.h"

namespace korvel::testing::vr {
namespace {

using Probe = VecResult<std::pair<Hits, ProbeTally>>;

void expect_same_probe(const Probe& want, const Probe& got, const std::string& what) {
  ASSERT_TRUE(want) << what << want.error().to_string();
  ASSERT_TRUE(got) << what << got.error().to_string();
  ASSERT_EQ(want->first.size(), got->first.size()) << what;
  for (size_t i = 0; i < want->first.size(); ++i) {
    uint32_t a, b;
    std::memcpy(&a, &want->first[i].second, 4);
    std::memcpy(&b, &got->first[i].second, 4);
    ASSERT_TRUE(want->first[i].first == got->first[i].first && a == b) << what << " hit " << i;
  }
  const auto &w = want->second, &g = got->second;
  EXPECT_EQ(w.cells_scanned, g.cells_scanned) << what;
  EXPECT_EQ(w.candidates_scanned, g.candidates_scanned) << what;
  EXPECT_EQ(w.planned_read_ranges, g.planned_read_ranges) << what;
  EXPECT_EQ(w.rows_reranked + w.rows_cut, g.rows_reranked + g.rows_cut) << what;
}


TEST(VectorMultiCellProbe, SharesAndAHandedHelperKeepTheOneThreadHits) {
  // One cell with most of the rows (reranked in shares) beside small ones, and two alike.
  const std::vector<std::vector<uint64_t>> layouts = {{1500, 260, 140, 90}, {600, 500}};
  // Cell-packed sq16 rows are cosine only.
  for (Metric m : {Metric::Cosine}) {
    for (const auto& cells : layouts) {
      MultiCell mc = build_multi_cell(cells, 32, RerankCodec::Sq16, m);
      auto r = open_eager(mc.bytes, mc.json);
      ASSERT_TRUE(r);
      runtime_bridge::CpuPool one("probe-one-{}", 1), two("probe-two-{}", 2);
      const auto clusters = all_clusters(*r);
      for (int qi = 0; qi < 3; ++qi) {
        const uint64_t at = (qi * 331) % mc.all.n;
        std::vector<float> q(mc.all.rows.begin() + at * 32, mc.all.rows.begin() + at * 32 + 32);
        // A shortlist well below the large cell's rows (never shared), and one keeping
        // every row.
        for (uint64_t mult : {uint64_t(3), uint64_t(1000)}) {
          ClusterSearch base{"emb", q, clusters, 10, mult};
          base.pool = &one;
          const auto want = r->search_clusters(base);
          for (Helper h : {Helper::None, Helper::Thread, Helper::Never, Helper::Late}) {
            HandedHelper helper;
            ClusterSearch s = base;
            s.pool = &two;
            helper.arm(h, s.hand_off);
            const auto got = r->search_clusters(s);
            helper.finish();
            expect_same_probe(want, got,
                              "metric " + std::to_string(int(m)) + " cells " + std::to_string(cells.size()) +
                                  " query " + std::to_string(qi) + " mult " + std::to_string(mult) + " helper " +
                                  std::to_string(int(h)));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvel::testing::vr
