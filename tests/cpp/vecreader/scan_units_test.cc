// The 1-bit scan of a multi-cell region over two threads: a large cell scanned in parts
// and cells handed to an awake helper give the shortlist one thread scanning every cell
// whole gives, candidate for candidate and in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "mc_support.h"
#include "runtime_bridge.h"
#include "storage/io_counters.h"

namespace korvel::testing::vr {
namespace {

using ScanResult = VectorReader::ScanResult;

void expect_same_scan(const ScanResult& want, const ScanResult& got, const std::string& what) {
  ASSERT_EQ(want.candidates.size(), got.candidates.size()) << what;
  for (size_t i = 0; i < want.candidates.size(); ++i) {
    const auto &a = want.candidates[i], &b = got.candidates[i];
    uint32_t ea, eb;
    std::memcpy(&ea, &a.estimate, 4);
    std::memcpy(&eb, &b.estimate, 4);
    ASSERT_TRUE(a.cell == b.cell && a.local_id == b.local_id && ea == eb && a.position == b.position &&
                a.cluster == b.cluster)
        << what << " candidate " << i;
  }
  EXPECT_EQ(want.hits, got.hits) << what;
  EXPECT_EQ(want.tally.cells_scanned, got.tally.cells_scanned) << what;
  EXPECT_EQ(want.tally.candidates_scanned, got.tally.candidates_scanned) << what;
  EXPECT_EQ(want.tally.planned_read_ranges, got.tally.planned_read_ranges) << what;
}


TEST(VectorMultiCellScan, PartsAndAHandedHelperKeepTheOneThreadShortlist) {
  // One cell with most of the rows (it is cut into parts) beside small ones.
  MultiCell mc = build_multi_cell({3000, 260, 140, 90}, 32, RerankCodec::Sq16, Metric::Cosine);
  auto r = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(r);
  runtime_bridge::CpuPool one("scan-one-{}", 1), two("scan-two-{}", 2);
  const auto clusters = all_clusters(*r);
  // Half the clusters scored, so retained clusters are cut out of each part too.
  std::vector<uint32_t> half;
  for (size_t i = 0; i < clusters.size(); i += 2) half.push_back(clusters[i]);
  for (int qi = 0; qi < 3; ++qi) {
    const uint64_t at = (qi * 331) % mc.all.n;
    std::vector<float> q(mc.all.rows.begin() + at * 32, mc.all.rows.begin() + at * 32 + 32);
    // Shortlists cut well below the large cell's rows, and one keeping every row.
    for (uint64_t mult : {uint64_t(3), uint64_t(40), uint64_t(1000)}) {
      for (const auto& scored : {std::optional<std::vector<uint32_t>>{}, std::optional<std::vector<uint32_t>>{half}}) {
        ClusterSearch base{"emb", q, clusters, 10, mult};
        base.pool = &one;
        auto want = r->search_clusters_scan(base, scored);
        ASSERT_TRUE(want) << want.error().to_string();
        for (Helper h : {Helper::None, Helper::Thread, Helper::Never, Helper::Late}) {
          HandedHelper helper;
          ClusterSearch s = base;
          s.pool = &two;
          helper.arm(h, s.hand_off);
          auto got = r->search_clusters_scan(s, scored);
          helper.finish();
          ASSERT_TRUE(got) << got.error().to_string();
          expect_same_scan(*want, *got,
                           "query " + std::to_string(qi) + " mult " + std::to_string(mult) + " scored " +
                               std::to_string(scored.has_value()) + " helper " + std::to_string(int(h)));
        }
      }
    }
  }
}

// Every cell a scan shortlists puts its shortlist phase in the phase trace, whether one
// thread scans it whole or two threads scan a large cell in parts.
TEST(VectorMultiCellScan, EveryShortlistedCellIsInThePhaseTrace) {
  namespace io = storage::io_counters;
  MultiCell mc = build_multi_cell({3000, 260, 140, 90}, 32, RerankCodec::Sq16, Metric::Cosine);
  auto r = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(r);
  runtime_bridge::CpuPool one("trace-one-{}", 1), two("trace-two-{}", 2);
  const auto clusters = all_clusters(*r);
  std::vector<float> q(mc.all.rows.begin(), mc.all.rows.begin() + 32);
  auto shortlists = [] {
    size_t n = 0;
    for (const auto& [name, _] : io::phase_snapshot()) n += name == "vec.shortlist";
    return n;
  };
  io::configure({false, true});
  for (runtime_bridge::CpuPool* pool : {&one, &two}) {
    ClusterSearch s{"emb", q, clusters, 10, 40};
    s.pool = pool;
    const size_t before = shortlists();
    auto got = r->search_clusters_scan(s, std::nullopt);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->tally.cells_scanned, 4u);
    // A cell scanned in parts records each part.
    if (pool == &one) EXPECT_EQ(shortlists() - before, 4u);
    else EXPECT_GE(shortlists() - before, 4u);
  }
  io::configure({false, false});
}

// What a scan lists follows its filters and codec: scored clusters of one cell leave the
// other cells listing nothing; an allow set inside one cell leaves the others unread; a
// rabitq_only column, which keeps no rerank rows, is probed whole and answers hits.
TEST(VectorMultiCellScan, ScoredClustersAllowSetsAndCodecDecideWhatIsListed) {
  MultiCell mc = build_multi_cell({300, 260, 240}, 32, RerankCodec::Sq16, Metric::Cosine);
  auto r = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(r);
  const auto clusters = all_clusters(*r);
  const std::vector<uint32_t>& first = r->cell_first_cluster();
  ASSERT_GE(first.size(), 4u);
  std::vector<float> q(mc.all.rows.begin() + 310 * 32, mc.all.rows.begin() + 311 * 32);
  auto cells_listed = [](const ScanResult& s) {
    std::set<uint64_t> c;
    for (const auto& x : s.candidates) c.insert(x.cell);
    return c;
  };
  // Scored: only cell 0's clusters.
  std::vector<uint32_t> cell0(clusters.begin() + first[0], clusters.begin() + first[1]);
  auto scored = r->search_clusters_scan({"emb", q, clusters, 10, 8}, cell0);
  ASSERT_TRUE(scored) << scored.error().to_string();
  EXPECT_EQ(cells_listed(*scored), std::set<uint64_t>{0});
  EXPECT_TRUE(scored->hits.empty());
  // Allowed: rows of cell 1 only, so cells 0 and 2 are never scanned.
  ClusterSearch allowed{"emb", q, clusters, 10, 8};
  auto allow = std::make_shared<::Roaring>();
  allow->addRange(300, 560);
  allowed.allow = allow;
  auto only1 = r->search_clusters_scan(allowed, std::nullopt);
  ASSERT_TRUE(only1) << only1.error().to_string();
  EXPECT_EQ(cells_listed(*only1), std::set<uint64_t>{1});
  EXPECT_EQ(only1->tally.cells_scanned, 1u);
  for (const auto& c : only1->candidates) EXPECT_TRUE(c.local_id >= 300 && c.local_id < 560) << c.local_id;

  BuiltRegion rq = build_region(Metric::Cosine, RerankCodec::RabitqOnly, 400, 32);
  auto rr = open_eager(rq.bytes, rq.columns_json);
  ASSERT_TRUE(rr);
  std::vector<float> q2(rq.rows.begin(), rq.rows.begin() + 32);
  auto probed = rr->search_clusters_scan({"emb", q2, all_clusters(*rr), 10, 8}, std::nullopt);
  ASSERT_TRUE(probed) << probed.error().to_string();
  EXPECT_TRUE(probed->candidates.empty());
  ASSERT_EQ(probed->hits.size(), 10u);
  EXPECT_TRUE(std::is_sorted(probed->hits.begin(), probed->hits.end(), hit_less));
}

// A pooled probe keeps only its best k x mult candidates over all its cells: cells then
// share a floor and list no row that cells scanned before them beat that many times. The
// scan's best k x mult are those of a scan where each cell lists its own best, on one
// thread and on two.
TEST(VectorMultiCellScan, ASharedFloorKeepsTheScansBestRows) {
  MultiCell mc = build_multi_cell(std::vector<uint64_t>(12, 400), 64, RerankCodec::Sq16, Metric::Cosine);
  auto r = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(r);
  runtime_bridge::CpuPool one("floor-one-{}", 1), two("floor-two-{}", 2);
  const auto clusters = all_clusters(*r);
  auto best = [](std::vector<ScanCandidate> c, size_t n) {
    std::sort(c.begin(), c.end(), [](const ScanCandidate& a, const ScanCandidate& b) {
      if (a.estimate != b.estimate) return a.estimate > b.estimate;
      return a.cell != b.cell ? a.cell < b.cell : a.local_id < b.local_id;
    });
    c.resize(std::min(n, c.size()));
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& x : c) out.emplace_back(x.cell, x.local_id);
    return out;
  };
  size_t listed_each = 0, listed_shared = 0;
  for (int qi = 0; qi < 4; ++qi) {
    const uint64_t at = (qi * 977) % mc.all.n;
    std::vector<float> q(mc.all.rows.begin() + at * 64, mc.all.rows.begin() + at * 64 + 64);
    for (uint64_t mult : {uint64_t(2), uint64_t(5)}) {
      for (auto* pool : {&one, &two}) {
        ClusterSearch each{"emb", q, clusters, 10, mult};
        each.pool = pool;
        ClusterSearch shared = each;
        shared.best_overall = true;
        auto want = r->search_clusters_scan(each, std::nullopt);
        auto got = r->search_clusters_scan(shared, std::nullopt);
        ASSERT_TRUE(want && got);
        EXPECT_EQ(best(want->candidates, 10 * mult), best(got->candidates, 10 * mult))
            << "query " << qi << " mult " << mult << " threads " << pool->threads();
        listed_each += want->candidates.size();
        listed_shared += got->candidates.size();
      }
    }
  }
  EXPECT_LT(listed_shared, listed_each / 2);
}

// Deleted rows leave the 1-bit scan and change nothing else: every other row is listed
// with the estimate the scan without them gives, bit for bit (a deny set once sent every
// cell of a superfile with one deleted row to the slower row-major estimator).
TEST(VectorMultiCellScan, ADenySetDropsItsRowsAndNoOtherEstimate) {
  MultiCell mc = build_multi_cell({900, 400, 200}, 64, RerankCodec::Sq16, Metric::Cosine);
  auto r = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(r);
  const auto clusters = all_clusters(*r);
  auto deny = std::make_shared<::Roaring>();
  for (uint32_t id = 3; id < mc.all.n; id += 7) deny->add(id);
  auto keyed = [](const std::vector<ScanCandidate>& c) {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> out;
    for (const auto& x : c) {
      uint32_t bits;
      std::memcpy(&bits, &x.estimate, 4);
      out.emplace(std::pair(uint32_t(x.cell), x.local_id), bits);
    }
    return out;
  };
  for (int qi = 0; qi < 3; ++qi) {
    const uint64_t at = (qi * 457) % mc.all.n;
    std::vector<float> q(mc.all.rows.begin() + at * 64, mc.all.rows.begin() + at * 64 + 64);
    // A shortlist long enough for every row: nothing is cut, so the lists compare whole.
    ClusterSearch plain{"emb", q, clusters, 10, 1000};
    ClusterSearch denied = plain;
    denied.deny = deny;
    auto want = r->search_clusters_scan(plain, std::nullopt);
    auto got = r->search_clusters_scan(denied, std::nullopt);
    ASSERT_TRUE(want && got);
    auto expected = keyed(want->candidates);
    ASSERT_EQ(expected.size(), mc.all.n) << "query " << qi;
    std::erase_if(expected, [&](const auto& e) { return deny->contains(e.first.second); });
    EXPECT_EQ(expected, keyed(got->candidates)) << "query " << qi;
  }
}

}  // namespace
}  // namespace korvel::testing::vr
