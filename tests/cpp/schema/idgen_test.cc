#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "supertable/utils/idgen.h"

using namespace korvel::supertable::idgen;

namespace {

// A clock that stands still until told to move, or moves by itself after a number of
// reads at the same millisecond (so a spinning generator gets going again).
class TestClock final : public IdClock {
 public:
  explicit TestClock(uint64_t base) : base_(base) {}
  uint64_t base_ms() const override { return base_; }
  uint64_t ticks_ms() const override {
    if (advance_after_ && ++reads_ >= advance_after_) {
      reads_ = 0;
      ticks_.fetch_add(1);
    }
    return ticks_.load();
  }
  void set(uint64_t t) { ticks_ = t; }
  void advance_after(uint64_t reads) { advance_after_ = reads; }

 private:
  uint64_t base_;
  mutable std::atomic<uint64_t> ticks_{0};
  mutable uint64_t reads_ = 0;
  uint64_t advance_after_ = 0;
};

}  // namespace

TEST(SupertableIdGen, LayoutAndFirstId) {
  auto clock = std::make_shared<TestClock>(1700000000000ull);
  clock->set(5);
  IdGenerator g(clock, 0xFFFF'FFAB'CDEF'1234ull);
  korvel::UInt128 id = g.next_id();
  EXPECT_EQ(timestamp_of(id), 1700000000005ull);
  EXPECT_EQ(node_of(id), 0xAB'CDEF'1234ull);
  EXPECT_EQ(sequence_of(id), 0u);
  EXPECT_EQ(g.next_id(), id + 1);
  // Present-era timestamps keep ids inside Decimal128(38, 0)'s positive range.
  EXPECT_LT(id, static_cast<korvel::UInt128>(1) << 106);
}

TEST(SupertableIdGen, RunsFollowMilliseconds) {
  auto clock = std::make_shared<TestClock>(1000);
  IdGenerator g(clock, 42);
  EXPECT_TRUE(g.reserve_range(0).empty());
  auto one = g.reserve_range(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, one[0].second);

  auto same_ms = g.reserve_range(1000);
  ASSERT_EQ(same_ms.size(), 1u);
  EXPECT_EQ(same_ms[0].second - same_ms[0].first, 999u);

  // A clock moving while the batch is made does not split it: one reading serves the run.
  clock->advance_after(300);
  auto moving = g.reserve_range(500);
  ASSERT_EQ(moving.size(), 1u);
  EXPECT_EQ(moving[0].second - moving[0].first, 499u);
  EXPECT_GT(moving[0].first, same_ms[0].second);
}

TEST(SupertableIdGen, BatchOutgrowingItsMillisecondContinuesInTheNext) {
  auto clock = std::make_shared<TestClock>(0);
  clock->set(10);
  IdGenerator g(clock, 7);
  auto head = g.reserve_range(kMaxSequence - 99);  // leaves 100 sequence numbers
  ASSERT_EQ(head.size(), 1u);
  clock->advance_after(1000);  // only a spinning generator reads this often
  auto runs = g.reserve_range(250);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, head[0].second + 1);
  EXPECT_EQ(sequence_of(runs[0].second), kMaxSequence);
  EXPECT_EQ(timestamp_of(runs[1].first), timestamp_of(runs[0].first) + 1);
  EXPECT_EQ(sequence_of(runs[1].first), 0u);
  EXPECT_EQ(runs[1].second - runs[1].first, 149u);
  EXPECT_GT(g.next_id(), runs[1].second);
}

TEST(SupertableIdGen, SequenceExhaustionWaitsForTheNextMillisecond) {
  auto clock = std::make_shared<TestClock>(0);
  clock->set(10);
  IdGenerator g(clock, 7);
  korvel::UInt128 first = g.next_id();
  for (uint32_t i = 0; i < kMaxSequence; ++i) g.next_id();
  clock->advance_after(1000);  // only a spinning generator reads this often
  korvel::UInt128 next = g.next_id();
  EXPECT_EQ(timestamp_of(next), timestamp_of(first) + 1);
  EXPECT_EQ(sequence_of(next), 0u);
}

TEST(SupertableIdGen, ClockBehindTheLastIdWaits) {
  auto clock = std::make_shared<TestClock>(0);
  clock->set(100);
  IdGenerator a(clock, 1);
  korvel::UInt128 x = a.next_id();
  clock->set(50);
  clock->advance_after(1);  // catch up, one millisecond per read
  korvel::UInt128 y = a.next_id();
  EXPECT_GT(y, x);
}

TEST(SupertableIdGen, ProcessClockIdsAreOrderedAndDistinct) {
  IdGenerator a, b;
  std::set<korvel::UInt128> seen;
  korvel::UInt128 prev = 0;
  for (int i = 0; i < 20000; ++i) {
    korvel::UInt128 id = a.next_id();
    EXPECT_GT(id, prev);
    prev = id;
    seen.insert(id);
  }
  for (auto [lo, hi] : b.reserve_range(20000))
    for (korvel::UInt128 id = lo;; ++id) {
      EXPECT_TRUE(seen.insert(id).second);
      if (id == hi) break;
    }
  EXPECT_EQ(seen.size(), 40000u);
  // Made later, so its timestamp is not earlier than anything a made.
  EXPECT_GE(timestamp_of(b.next_id()), timestamp_of(prev));
  if (a.node_id() != b.node_id()) EXPECT_NE(node_of(a.next_id()), node_of(b.next_id()));
}
