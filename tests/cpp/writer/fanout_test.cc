#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime_bridge.h"
#include "supertable/writer/build_fanout.h"

namespace korvel::writertest {
namespace {

using supertable::build::fanout_shards_metered;
using supertable::error::BuildError;

// The pools live as long as the process, as the engine's default pool does. Torn down
// by static destructors at exit, a pool dropped its thread observer while one of its
// workers could still sit in the arena; the scheduler then leaves the observer's record
// to that worker, which never frees it before the process ends.
runtime_bridge::CpuPool& pool_of(size_t threads) {
  static auto* one = new runtime_bridge::CpuPool("fanout-one-{}", 1);
  static auto* three = new runtime_bridge::CpuPool("fanout-three-{}", 3);
  return threads == 1 ? *one : *three;
}

TEST(WriterFanout, ResultsComeBackInShardOrder) {
  std::vector<int> none;
  std::atomic<int> calls{0};
  auto build = [&](const int& s) -> Result<int, BuildError> {
    ++calls;
    // Early shards finish last.
    std::this_thread::sleep_for(std::chrono::milliseconds(s < 3 ? 20 : 0));
    return s * 10;
  };
  auto empty = fanout_shards_metered(pool_of(3), nullptr, std::span<const int>(none), build);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(calls.load(), 0);

  std::vector<int> one{7};
  auto single = fanout_shards_metered(pool_of(3), nullptr, std::span<const int>(one), build);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, std::vector<int>{70});

  std::vector<int> shards{0, 1, 2, 3, 4, 5, 6, 7};
  auto out = fanout_shards_metered(pool_of(3), std::make_shared<runtime_metrics::op_stats::OpStatsCollector>(),
                                   std::span<const int>(shards), build);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70}));
}

TEST(WriterFanout, FirstFailureStopsTheRest) {
  // One thread works the shards front to back, so the shards after the failing one
  // are never started.
  std::vector<int> shards(64);
  for (int i = 0; i < 64; ++i) shards[i] = i;
  std::atomic<int> started{0};
  auto build = [&](const int& s) -> Result<std::unique_ptr<int>, BuildError> {
    ++started;
    if (s == 2) return unexpected(BuildError::make(BuildError::Kind::Store, "shard two"));
    return std::make_unique<int>(s);
  };
  auto out = fanout_shards_metered(pool_of(1), nullptr, std::span<const int>(shards), build);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "superfile store: shard two");
  EXPECT_LT(started.load(), 64);

  // Two failing shards: exactly one of their errors comes back.
  auto two = fanout_shards_metered(pool_of(3), nullptr, std::span<const int>(shards),
                                   [](const int& s) -> Result<int, BuildError> {
                                     if (s == 10 || s == 50)
                                       return unexpected(BuildError::make(BuildError::Kind::Store, std::to_string(s)));
                                     return s;
                                   });
  ASSERT_FALSE(two);
  const auto text = two.error().to_string();
  EXPECT_TRUE(text == "superfile store: 10" || text == "superfile store: 50") << text;
}

}  // namespace
}  // namespace korvel::writertest
