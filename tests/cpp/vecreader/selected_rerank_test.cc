// The two-phase search of a multi-cell region: the shortlist cut, and the selected
// rerank in one pass over resident cells against the cell-by-cell rerank a lazily
// opened reader takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <random>

#include "mc_support.h"
#include "storage/io_counters.h"

namespace korvel::testing::vr {
namespace {

using korvel::superfile::vector::reader::cut_shortlist;
using korvel::superfile::vector::reader::estimate_rank;
using korvel::superfile::vector::reader::ScanFloor;
using korvel::superfile::vector::reader::ShortlistEntry;

std::vector<std::pair<uint32_t, uint32_t>> bits_of(const Hits& hits) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (auto [id, d] : hits) out.emplace_back(id, std::bit_cast<uint32_t>(d));
  return out;
}

TEST(VectorSelectedRerank, OnePassOverResidentCellsEqualsCellByCell) {
  {
    const Metric m = Metric::Cosine;  // the one metric sq16 cells are built for
    MultiCell mc = build_multi_cell({700, 900, 500}, 32, RerankCodec::Sq16, m);
    auto eager = open_eager(mc.bytes, mc.json);
    ASSERT_TRUE(eager);
    auto src = std::make_shared<CountingSource>(Bytes::copy_of(std::span<const uint8_t>(mc.bytes)));
    auto lazy = VectorReader::open_lazy(src, mc.json, false);
    ASSERT_TRUE(lazy) << lazy.error().to_string();
    for (uint64_t k : {1, 10, 100}) {
      for (int qi = 0; qi < 4; ++qi) {
        const uint64_t at = (qi * 389) % mc.all.n;
        std::vector<float> q(mc.all.rows.begin() + at * 32, mc.all.rows.begin() + at * 32 + 32);
        for (auto& x : q) x += 0.05f;
        // k 100 at 16 shortlists every row: enough rows to split the rerank in runs.
        auto scan = eager->search_clusters_scan({"emb", q, all_clusters(*eager), k, 16}, std::nullopt);
        ASSERT_TRUE(scan) << scan.error().to_string();
        ASSERT_FALSE(scan->candidates.empty());
        auto one_pass = eager->rerank_selected({.column = "emb", .query = q, .selected = scan->candidates, .k = k});
        auto by_cell = (*lazy)->rerank_selected({.column = "emb", .query = q, .selected = scan->candidates, .k = k});
        ASSERT_TRUE(one_pass) << one_pass.error().to_string();
        ASSERT_TRUE(by_cell) << by_cell.error().to_string();
        EXPECT_EQ(one_pass->first.size(), std::min<size_t>(k, scan->candidates.size()));
        EXPECT_EQ(bits_of(one_pass->first), bits_of(by_cell->first)) << "metric " << int(m) << " k " << k;
      }
    }
  }
}

TEST(VectorSelectedRerank, OnePassRefusesCandidatesOutsideTheirCluster) {
  MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq16, Metric::Cosine);
  auto r = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(r);
  std::vector<float> q(mc.all.rows.begin(), mc.all.rows.begin() + 16);
  auto scan = r->search_clusters_scan({"emb", q, all_clusters(*r), 10, 8}, std::nullopt);
  ASSERT_TRUE(scan);
  ASSERT_FALSE(scan->candidates.empty());
  auto past_cluster = scan->candidates;
  past_cluster.back().cluster = r->columns()[past_cluster.back().cell]->n_clusters;
  auto bad_position = scan->candidates;
  bad_position.back().position = r->columns()[bad_position.back().cell]->n_docs;
  for (const auto& selected : {past_cluster, bad_position}) {
    auto got = r->rerank_selected({.column = "emb", .query = q, .selected = selected, .k = 10});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, superfile::error::VectorError::Kind::InconsistentIndex) << got.error().to_string();
  }
}

// The selected rerank times its survivor fetch and its rerank once per cell group on the
// cell-by-cell path, and once each on the one pass over resident cells.
TEST(VectorSelectedRerank, RecordsSurvivorFetchAndRerankPhases) {
  namespace io = storage::io_counters;
  MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq16, Metric::Cosine);
  auto eager = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(eager);
  auto src = std::make_shared<CountingSource>(Bytes::copy_of(std::span<const uint8_t>(mc.bytes)));
  auto lazy = VectorReader::open_lazy(src, mc.json, false);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  std::vector<float> q(mc.all.rows.begin(), mc.all.rows.begin() + 16);
  auto scan = eager->search_clusters_scan({"emb", q, all_clusters(*eager), 10, 8}, std::nullopt);
  ASSERT_TRUE(scan);
  std::set<uint64_t> cells;
  for (const auto& c : scan->candidates) cells.insert(c.cell);
  ASSERT_EQ(cells.size(), 2u);
  auto count = [] {
    std::map<std::string, size_t> n;
    for (const auto& [name, _] : io::phase_snapshot()) ++n[std::string(name)];
    return std::pair(n["vec.survivor_fetch"], n["vec.rerank"]);
  };
  io::configure({false, true});
  struct Case {
    const VectorReader* reader;
    size_t phases;  // of each name
  } cases[] = {{&*eager, 1}, {&**lazy, 2}};
  for (const auto& c : cases) {
    const auto before = count();
    auto got = c.reader->rerank_selected({.column = "emb", .query = q, .selected = scan->candidates, .k = 10});
    ASSERT_TRUE(got) << got.error().to_string();
    const auto after = count();
    EXPECT_EQ(after.first - before.first, c.phases);
    EXPECT_EQ(after.second - before.second, c.phases);
  }
  io::configure({false, false});
  const auto off = count();
  ASSERT_TRUE((*lazy)->rerank_selected({.column = "emb", .query = q, .selected = scan->candidates, .k = 10}));
  EXPECT_EQ(count(), off) << "nothing is recorded with the trace off";
}

// The cut against a full sort under the shortlist order, over estimates with many ties,
// both zeros and NaNs of either sign.
TEST(VectorShortlistCut, KeepsTheBestUnderTheShortlistOrder) {
  const float nan = std::nanf("");
  const std::vector<float> pool = {0.5f, 0.25f, 0.25f, 0.0f, -0.0f, -1.0f, nan, -nan, 3.0f, -INFINITY, INFINITY};
  std::mt19937 rng(7);
  for (size_t n : {1, 2, 5, 40, 300}) {
    for (uint64_t limit : {uint64_t(0), uint64_t(1), uint64_t(3), uint64_t(n / 2), uint64_t(n), uint64_t(n + 4)}) {
      std::vector<uint32_t> ids(n);
      for (size_t i = 0; i < n; ++i) ids[i] = uint32_t(7 * i + 3);
      std::shuffle(ids.begin(), ids.end(), rng);
      std::vector<ShortlistEntry> buf;
      for (size_t i = 0; i < n; ++i) buf.push_back({ids[i], pool[rng() % pool.size()], uint32_t(i), uint32_t(i % 3)});
      auto want = buf;
      std::sort(want.begin(), want.end(), shortlist_better);
      want.resize(std::min<size_t>(limit, n));
      auto got = buf;
      cut_shortlist(got, limit);
      std::sort(got.begin(), got.end(), shortlist_better);
      ASSERT_EQ(got.size(), want.size()) << "n " << n << " limit " << limit;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].local_id, want[i].local_id) << "n " << n << " limit " << limit << " at " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].estimate), std::bit_cast<uint32_t>(want[i].estimate));
      }
    }
  }
}

// The floor the probes of one query share: after every offer it is never better than
// the `limit`-th best rank offered so far (a row it drops had `limit` better rows
// listed), none until `limit` rows came, and it follows the offers closely enough to
// stay within the best 2 x limit of them. Batches of one to a few hundred rows, with
// ties; rows ranked past the floor come too, as a probe that read the floor late lists.
TEST(VectorShortlistCut, SharedFloorNeverPassesTheTrueCut) {
  std::mt19937 rng(11);
  for (uint64_t limit : {uint64_t(1), uint64_t(3), uint64_t(50), uint64_t(400)}) {
    for (size_t most : {size_t(1), size_t(7), size_t(300)}) {
      ScanFloor floor(limit);
      std::vector<uint32_t> offered;
      for (int round = 0; round < 60; ++round) {
        std::vector<ShortlistEntry> batch(1 + rng() % most);
        for (auto& e : batch) e.estimate = float(int(rng() % 2000) - 1000) / 64.0f;
        for (const auto& e : batch)
          if (estimate_rank(e.estimate) <= floor.rank()) offered.push_back(estimate_rank(e.estimate));
        floor.offer(batch);
        const std::string at = "limit " + std::to_string(limit) + " batch " + std::to_string(most) + " round " +
                               std::to_string(round);
        if (offered.size() < limit) {
          EXPECT_EQ(floor.rank(), UINT32_MAX) << at;
          continue;
        }
        auto sorted = offered;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_GE(floor.rank(), sorted[limit - 1]) << at;
        EXPECT_LE(floor.rank(), sorted[std::min<size_t>(2 * limit, sorted.size()) - 1]) << at;
      }
    }
  }
}

}  // namespace
}  // namespace korvel::testing::vr
