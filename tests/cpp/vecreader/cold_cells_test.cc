// A search over cells not at hand reads them together before it scans them, through a
// source that keeps what it reads, as the disk cache does.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "mc_support.h"
#include "runtime_bridge.h"

namespace korvel::testing::vr {
namespace {

// Bytes served only once read, each read waiting a little; keeps what it has read (then
// served at once) and counts rounds of reads: a read's round is one more than the
// deepest round that had finished when it started.
class KeepingSource final : public storage::LazyByteSource {
 public:
  explicit KeepingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<Bytes, storage::LazyByteSourceError> range(uint64_t start, uint64_t len) const override {
    if (start + len > bytes_.size()) return unexpected(storage::LazyByteSourceError::out_of_bounds(start, len, size()));
    const uint64_t round = finished_.load() + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard l(mu_);
      kept_.emplace_back(start, start + len);
    }
    uint64_t cur = finished_.load();
    while (cur < round && !finished_.compare_exchange_weak(cur, round)) {
    }
    return bytes_.slice(start, len);
  }
  std::optional<Bytes> try_get_range_sync(uint64_t start, uint64_t len) const override {
    std::lock_guard l(mu_);
    for (auto [s, e] : kept_)
      if (s <= start && start + len <= e) return bytes_.slice(start, len);
    return std::nullopt;
  }
  bool keeps_what_it_reads() const override { return true; }
  uint64_t rounds() const { return finished_.load(); }
  void reset_rounds() { finished_ = 0; }

 private:
  Bytes bytes_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<uint64_t, uint64_t>> kept_;
  mutable std::atomic<uint64_t> finished_{0};
};

// On one core the cells are scanned one after another; cold, each cell's read was a
// round of its own (8 cells: 8 rounds, in either mode). Now the chosen clusters' rows of
// every cold cell go out together first (the cluster indexes came with the open): one
// round for the shortlist scan, two for the probe, with the same hits as a reader holding
// the region in memory.
TEST(VectorColdCells, ColdCellsAreReadInOneRoundBeforeTheirScan) {
  MultiCell mc = build_multi_cell(std::vector<uint64_t>(8, 300), 32, RerankCodec::Sq16, Metric::Cosine);
  const Bytes bytes = Bytes::copy_of(std::span<const uint8_t>(mc.bytes));
  auto eager = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(eager);
  runtime_bridge::CpuPool one_core("cold-cells-{}", 1);
  for (const bool two_phase : {false, true}) {
    SCOPED_TRACE(two_phase ? "shortlist scan" : "probe");
    for (int qi = 0; qi < 3; ++qi) {
      auto src = std::make_shared<KeepingSource>(bytes);
      auto lazy = VectorReader::open_lazy(src, mc.json, false);
      ASSERT_TRUE(lazy) << lazy.error().to_string();
      src->reset_rounds();
      const uint64_t at = (qi * 577) % mc.all.n;
      std::vector<float> q(mc.all.rows.begin() + at * 32, mc.all.rows.begin() + at * 32 + 32);
      const auto chosen = all_clusters(*eager);
      ClusterSearch s{"emb", q, chosen, 10, 16};
      s.pool = &one_core;
      if (two_phase) {
        s.best_overall = true;
        auto a = eager->search_clusters_scan(s, std::nullopt);
        ASSERT_TRUE(a) << a.error().to_string();
        auto b = (*lazy)->search_clusters_scan(s, std::nullopt);
        ASSERT_TRUE(b) << b.error().to_string();
        EXPECT_EQ(a->candidates.size(), b->candidates.size());
        EXPECT_EQ(a->hits, b->hits);
      } else {
        auto a = eager->search_clusters(s);
        ASSERT_TRUE(a) << a.error().to_string();
        auto b = (*lazy)->search_clusters(s);
        ASSERT_TRUE(b) << b.error().to_string();
        EXPECT_EQ(a->first, b->first);
      }
      // The probe reads its codec's metadata beside the rows it holds then: one more.
      EXPECT_LE(src->rounds(), two_phase ? 1u : 2u);
    }
  }
}

}  // namespace
}  // namespace korvel::testing::vr
