// A probe charges the connection memory budget for the bytes it must fetch before it
// reads them: only ranges that cannot be had without a fetch count, a refusal leaves the
// budget as it was (but for its count of refusals), and the charge returns when dropped.
#include <gtest/gtest.h>

#include "memory/connection_memory_budget.h"
#include "vr_support.h"

namespace korvel::testing::vr {
namespace {

using korvel::memory::ConnectionMemoryBudget;
using korvel::superfile::lazy_source::PrefetchedSource;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

std::shared_ptr<ConnectionMemoryBudget> limited(uint64_t limit) {
  return std::make_shared<ConnectionMemoryBudget>(std::optional<uint64_t>(limit));
}

TEST(VectorColdFetchBudget, OnlyBytesThatMustBeFetchedAreCharged) {
  const std::vector<uint8_t> region(1000, 7);
  const Source resident = Source::resident(Bytes::copy_of(std::span<const uint8_t>(region)));
  // A lazy source that serves nothing at once, with one chunk installed at [100, 150).
  auto pre = std::make_shared<PrefetchedSource>(std::make_shared<CountingSource>(region));
  pre->install(100, Bytes::copy_of(std::span<const uint8_t>(region).subspan(100, 50)));
  const Source lazy = Source::lazy(pre);
  struct Case {
    const char* name;
    const Source& source;
    Ranges ranges;
    uint64_t charged;  // 0: no reservation at all
  };
  const Case cases[] = {
      {"no ranges", lazy, {}, 0},
      {"resident, inside", resident, {{0, 100}, {900, 1000}}, 0},
      {"resident, reaching past the end", resident, {{0, 100}, {900, 1100}}, 200},
      {"inside the installed chunk", lazy, {{110, 140}, {100, 150}}, 0},
      {"crossing the chunk's end", lazy, {{110, 160}}, 50},
      {"reversed and empty ranges count nothing", lazy, {{300, 200}, {400, 400}, {500, 520}}, 20},
      {"each range counts on its own", lazy, {{500, 520}, {510, 530}, {120, 130}}, 40},
  };
  for (const auto& c : cases) {
    auto budget = limited(1000);
    auto r = reserve_cold_fetch(c.source, c.ranges, budget);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->has_value(), c.charged > 0) << c.name;
    EXPECT_EQ(budget->used(), c.charged) << c.name;
    r->reset();
    EXPECT_EQ(budget->used(), 0u) << c.name;
    EXPECT_EQ(budget->peak_used(), c.charged) << c.name;
  }
  // Without a budget nothing is charged.
  auto none = reserve_cold_fetch(lazy, {{500, 900}}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(VectorColdFetchBudget, ARefusedChargeFailsTheProbeAndLeavesTheBudget) {
  const std::vector<uint8_t> region(1000, 7);
  const Source lazy = Source::lazy(std::make_shared<CountingSource>(region));
  auto budget = limited(100);
  auto held = reserve_cold_fetch(lazy, {{0, 60}}, budget);
  ASSERT_TRUE(held && held->has_value());
  auto refused = reserve_cold_fetch(lazy, {{0, 30}, {500, 511}}, budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "vector search, over connection memory budget: requested 41 B with 60 B in use of a 100 B limit");
  EXPECT_EQ(budget->used(), 60u);
  EXPECT_EQ(budget->peak_used(), 60u);
  EXPECT_EQ(budget->denials(), 1u);
  // Up to the limit exactly is granted.
  auto rest = reserve_cold_fetch(lazy, {{0, 40}}, budget);
  ASSERT_TRUE(rest && rest->has_value());
  EXPECT_EQ(budget->used(), 100u);

  // A budget that only measures grants every charge.
  auto measured = ConnectionMemoryBudget::measured();
  auto big = reserve_cold_fetch(lazy, {{0, 1000}}, measured);
  ASSERT_TRUE(big && big->has_value());
  EXPECT_EQ(measured->used(), 1000u);
  EXPECT_EQ(measured->denials(), 0u);
}

}  // namespace
}  // namespace korvel::testing::vr
