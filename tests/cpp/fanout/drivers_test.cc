// The wave and ceiling-ordered drivers: result order, first failure, the per-query
// bound on units in flight, skips by score ceiling, and the sidecar prefetch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fanout_support.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/query/fanout/drivers.h"

namespace fanouttest {
namespace {

namespace fo = korvel::supertable::query::fanout;
using fo::FanoutContext;
using fo::ReaderPtr;
using QK = korvel::supertable::error::QueryError::Kind;
using korvel::supertable::error::QueryError;

std::vector<fo::Unit<int>> units_of(const mf::EntryList& entries) {
  std::vector<fo::Unit<int>> out;
  for (size_t i = 0; i < entries.size(); ++i) out.push_back({entries[i], static_cast<int>(i)});
  return out;
}

// Counts units in flight and remembers the most seen at once.
struct InFlight {
  std::atomic<int> now{0}, most{0};
  void enter() {
    int v = ++now;
    int m = most.load();
    while (v > m && !most.compare_exchange_weak(m, v)) {
    }
  }
  void leave() { --now; }
};

TEST(QueryFanoutDriver, WaveKeepsUnitOrderAndTheBound) {
  Table t;
  for (int i = 0; i < 200; ++i) t.add(dense_rows(1000 * i, 3, {"a"}));
  auto reader = t.reader();
  InFlight flight;
  fo::UnitWork<int, int> work = [&](const ReaderPtr& r, const fo::EntryPtr&, int p, const FanoutContext&)
      -> korvel::Result<int, QueryError> {
    flight.enter();
    // Later units finish first.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (200 - p) % 700));
    flight.leave();
    return p * 10 + static_cast<int>(r->n_docs());
  };
  fo::FanoutOptions o;
  o.max_in_flight = 5;
  auto r = fo::fanout_with<int, int>(reader, units_of(t.entries()), work, o);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*r)[i], i * 10 + 3);
  EXPECT_LE(flight.most.load(), 5);
  EXPECT_GE(flight.most.load(), 2);

  // The default bound holds too.
  flight.most = 0;
  auto d = fo::fanout_with<int, int>(reader, units_of(t.entries()), work, fo::FanoutOptions{});
  ASSERT_TRUE(d.has_value());
  EXPECT_LE(static_cast<size_t>(flight.most.load()), fo::default_fanout_limit());
}

TEST(QueryFanoutDriver, FirstFailureStopsTheWave) {
  Table t;
  for (int i = 0; i < 40; ++i) t.add(dense_rows(100 * i, 2, {"a"}));
  auto reader = t.reader();
  std::atomic<int> ran{0};
  fo::UnitWork<int, int> work = [&](const ReaderPtr&, const fo::EntryPtr&, int p,
                                    const FanoutContext&) -> korvel::Result<int, QueryError> {
    ++ran;
    if (p == 1) return korvel::unexpected(QueryError::internal("unit one failed"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return p;
  };
  fo::FanoutOptions o;
  o.max_in_flight = 2;
  auto r = fo::fanout_with<int, int>(reader, units_of(t.entries()), work, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "failed to run the query: unit one failed");
  EXPECT_LT(ran.load(), 40);

  // A unit that throws becomes a join failure.
  fo::UnitWork<int, int> thrower = [](const ReaderPtr&, const fo::EntryPtr&, int p,
                                      const FanoutContext&) -> korvel::Result<int, QueryError> {
    if (p == 3) throw std::runtime_error("boom");
    return p;
  };
  auto j = fo::fanout_with<int, int>(reader, units_of(t.entries()), thrower, o);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().kind(), QK::Store);
  EXPECT_EQ(j.error().text().rfind("fan-out task join: ", 0), 0u) << j.error().text();
}

TEST(QueryFanoutDriver, EmptyAndSingleUnits) {
  Table t;
  auto e = t.add(dense_rows(1, 4, {"a"}));
  t.remove(e, {1});
  auto reader = t.reader();
  fo::UnitWork<int, std::thread::id> where = [](const ReaderPtr&, const fo::EntryPtr&, int,
                                                const FanoutContext&) -> korvel::Result<std::thread::id, QueryError> {
    return std::this_thread::get_id();
  };
  t.storage->reset_counts();
  auto empty = fo::fanout_with<int, std::thread::id>(reader, {}, where, fo::FanoutOptions{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(t.storage->total_requests(), 0u);  // no context, no prefetch

  auto one = fo::fanout_with<int, std::thread::id>(reader, units_of(t.entries()), where, fo::FanoutOptions{});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->at(0), std::this_thread::get_id());
}

TEST(QueryFanoutDriver, PrefetchFetchesEachSidecarOnce) {
  Table t;
  auto a = t.add(dense_rows(1, 4, {"a"}));
  auto b = t.add(dense_rows(10, 4, {"a"}));
  auto c = t.add(dense_rows(20, 4, {"a"}));
  t.remove(a, {0});
  t.remove(b, {1});
  auto reader = t.reader();
  std::vector<fo::Unit<int>> units;
  for (int i = 0; i < 10; ++i) units.push_back({t.entries()[i % 3], i});
  t.storage->reset_counts();
  auto ctx = FanoutContext::make(reader, std::vector<fo::EntryPtr>{a, b, c, a, b, a}, fo::FanoutOptions{});
  // Only the two superfiles with deletions have sidecars to read, once each.
  EXPECT_EQ(t.storage->count(StorageOp::Get) + t.storage->count(StorageOp::GetIfNoneMatch), 2u);
  fo::FanoutOptions off;
  off.prefetch_sidecars = false;
  auto reader2 = t.reader();  // its handle's open-time recovery lists the log
  t.storage->reset_counts();
  (void)FanoutContext::make(reader2, std::vector<fo::EntryPtr>{a, b, c}, off);
  EXPECT_EQ(t.storage->total_requests(), 0u);
  (void)ctx;
}

TEST(QueryFanoutDriver, OpenCountsAndCodecFreeTables) {
  Table t;
  for (int i = 0; i < 3; ++i) t.add(dense_rows(100 * i, 2, {"a"}));
  auto reader = t.reader();
  fo::FanoutOptions o;
  o.tier_counts = std::make_shared<fo::OpenTierCounts>();
  fo::UnitWork<int, int> work = [](const ReaderPtr&, const fo::EntryPtr&, int p,
                                   const FanoutContext&) -> korvel::Result<int, QueryError> { return p; };
  ASSERT_TRUE((fo::fanout_with_counted<int, int>(reader, units_of(t.entries()), work, o)).has_value());
  EXPECT_EQ(o.tier_counts->get(korvel::supertable::reader_cache::OpenTier::Source), 3u);
  // fanout_with never counts.
  ASSERT_TRUE((fo::fanout_with<int, int>(reader, units_of(t.entries()), work, o)).has_value());
  EXPECT_EQ(o.tier_counts->get(korvel::supertable::reader_cache::OpenTier::Source), 3u);
}

TEST(QueryFanoutDriver, FanOutFromAPoolThreadCannotStarveThePool) {
  Table t;
  for (int i = 0; i < 6; ++i) t.add(dense_rows(100 * i, 2, {"a"}));
  auto reader = t.reader();
  // One thread: if the driver parked it while units queued decodes behind it, nothing
  // would ever run them.
  korvel::runtime_bridge::CpuPool pool("fanout-test-{}", 1);
  fo::UnitWork<int, int> decode = [&](const ReaderPtr&, const fo::EntryPtr&, int p,
                                      const FanoutContext&) -> korvel::Result<int, QueryError> {
    auto r = korvel::runtime_bridge::run_on_pool(&pool, "decode", [p] { return p * 2; });
    if (!r) return korvel::unexpected(QueryError::internal(r.error().to_string()));
    return *r;
  };
  auto r = korvel::runtime_bridge::run_on_pool(&pool, "driver", [&] {
    return fo::fanout_with<int, int>(reader, units_of(t.entries()), decode, fo::FanoutOptions{});
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().to_string();
  EXPECT_EQ(**r, (std::vector<int>{0, 2, 4, 6, 8, 10}));
}

TEST(QueryFanoutDriver, SpawnedUnitsJoin) {
  Table t;
  auto e = t.add(dense_rows(1, 3, {"a"}));
  auto reader = t.reader();
  auto ctx = FanoutContext::make(reader, std::vector<fo::EntryPtr>{e}, fo::FanoutOptions{});
  fo::UnitWork<int, uint64_t> rows = [](const ReaderPtr& r, const fo::EntryPtr&, int p,
                                        const FanoutContext&) -> korvel::Result<uint64_t, QueryError> {
    if (p < 0) throw std::runtime_error("negative payload");
    return r->n_docs() + static_cast<uint64_t>(p);
  };
  auto ok = fo::spawn_unit(ctx.spawn(e, 4, rows));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7u);
  auto thrown = fo::spawn_unit(ctx.spawn(e, -1, rows));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().to_string().rfind("superfile store error during query: fan-out task join: ", 0), 0u)
      << thrown.error().to_string();
}

// ---------------------------------------------------------------- ceiling order

struct Ceil {
  int id;
  float ceiling;
};

// `n` superfiles of two rows each, unit i with ceiling i.
std::vector<fo::Unit<Ceil>> ascending_ceiling_units(Table& t, int n) {
  for (int i = 0; i < n; ++i) t.add(dense_rows(100 * i, 2, {"a"}));
  std::vector<fo::Unit<Ceil>> units;
  for (int i = 0; i < n; ++i) units.push_back({t.entries()[i], Ceil{i, static_cast<float>(i)}});
  return units;
}

TEST(QueryFanoutDriver, CeilingOrderSkipsWhatCannotEnter) {
  Table t;
  for (int i = 0; i < 10; ++i) t.add(dense_rows(100 * i, 2, {"a"}));
  auto reader = t.reader();
  // Ceilings given out of order; the driver visits the highest first.
  const std::vector<float> ceilings = {1, 9, 5, 3, INFINITY, 7, 4.5f, NAN, 2, 6};
  std::vector<fo::Unit<Ceil>> units;
  for (int i = 0; i < 10; ++i) units.push_back({t.entries()[i], Ceil{i, ceilings[i]}});
  std::atomic<float> threshold{-INFINITY};
  std::mutex mu;
  std::vector<int> started;
  fo::UnitWork<Ceil, int> work = [&](const ReaderPtr&, const fo::EntryPtr&, Ceil c,
                                     const FanoutContext&) -> korvel::Result<int, QueryError> {
    {
      std::lock_guard l(mu);
      started.push_back(c.id);
    }
    // The best unit raises the k-th score to 5: only ceilings of 5 and more still run.
    if (c.ceiling == 9) threshold = 5.0f;
    return c.id;
  };
  auto r = fo::fanout_with_ordered<Ceil, int>(reader, units, work, [&] { return threshold.load(); }, 1,
                                              fo::FanoutOptions{});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // With a window of 1 the visit order is the ceiling order: inf and NaN first.
  EXPECT_EQ(started, (std::vector<int>{4, 7, 1, 5, 9, 2}));
  EXPECT_EQ(*r, started);

  // A lone unit below the threshold is not opened.
  t.storage->reset_counts();
  threshold = 3.0f;
  std::vector<fo::Unit<Ceil>> lone = {{t.entries()[0], Ceil{0, 2.0f}}};
  auto skipped = fo::fanout_with_ordered<Ceil, int>(reader, lone, work, [&] { return threshold.load(); }, 64,
                                                    fo::FanoutOptions{});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(t.storage->count(StorageOp::Get), 0u);
  threshold = 2.0f;
  auto equal = fo::fanout_with_ordered<Ceil, int>(reader, lone, work, [&] { return threshold.load(); }, 64,
                                                  fo::FanoutOptions{});
  ASSERT_TRUE(equal.has_value());
  EXPECT_EQ(equal->size(), 1u);
}

TEST(QueryFanoutDriver, CeilingOrderCallerWindowAndFailure) {
  Table t;
  auto units = ascending_ceiling_units(t, 30);
  auto reader = t.reader();
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  InFlight flight;
  fo::UnitWork<Ceil, int> work = [&](const ReaderPtr&, const fo::EntryPtr&, Ceil c,
                                     const FanoutContext&) -> korvel::Result<int, QueryError> {
    if (std::this_thread::get_id() == caller) ++on_caller;
    flight.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    flight.leave();
    return c.id;
  };
  // The calling thread scores units itself: alone with a window of one; joined by
  // helpers while slow units remain, never beyond the window.
  auto alone = fo::fanout_with_ordered<Ceil, int>(reader, units, work, [] { return -INFINITY; }, 1, fo::FanoutOptions{});
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->size(), 30u);
  EXPECT_EQ(on_caller.load(), 30);
  EXPECT_EQ(flight.most.load(), 1);
  on_caller = 0;
  auto r = fo::fanout_with_ordered<Ceil, int>(reader, units, work, [] { return -INFINITY; }, 4, fo::FanoutOptions{});
  ASSERT_TRUE(r.has_value());
  std::vector<int> ids = *r;
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i);
  EXPECT_GE(on_caller.load(), 1);
  EXPECT_LT(on_caller.load(), 30);
  EXPECT_GE(flight.most.load(), 2);
  EXPECT_LE(flight.most.load(), 4);

  std::atomic<int> ran{0};
  fo::UnitWork<Ceil, int> failing = [&](const ReaderPtr&, const fo::EntryPtr&, Ceil c,
                                        const FanoutContext&) -> korvel::Result<int, QueryError> {
    ++ran;
    if (c.id == 27) return korvel::unexpected(QueryError::internal("unit failed"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return c.id;
  };
  auto f = fo::fanout_with_ordered<Ceil, int>(reader, units, failing, [] { return -INFINITY; }, 2,
                                              fo::FanoutOptions{});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "unit failed");
  EXPECT_LT(ran.load(), 30);
}

// Units that race give the answer units run one at a time give: a unit that fails
// after starting beside a better one is ignored when the better one's scores put the
// threshold above its ceiling (run after it, it would have been skipped unopened), and
// fails the search when they do not. The better unit waits until the weaker has failed,
// so the weaker always starts while the threshold is still unknown.
TEST(QueryFanoutDriver, CeilingOrderFailureOfAUnitItWouldHaveSkipped) {
  Table t;
  auto units = ascending_ceiling_units(t, 2);  // unit 1 (ceiling 1) runs first, then unit 0
  auto reader = t.reader();
  for (const float raised : {5.0f, 0.5f, 0.0f, -INFINITY}) {
    SCOPED_TRACE(raised);
    std::atomic<float> threshold{-INFINITY};
    std::atomic<bool> weaker_failed{false};
    fo::UnitWork<Ceil, int> work = [&](const ReaderPtr&, const fo::EntryPtr&, Ceil c,
                                       const FanoutContext&) -> korvel::Result<int, QueryError> {
      if (c.id == 0) {
        weaker_failed = true;
        return korvel::unexpected(QueryError::internal("weaker unit failed"));
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!weaker_failed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      threshold = raised;
      return c.id;
    };
    auto r = fo::fanout_with_ordered<Ceil, int>(reader, units, work, [&] { return threshold.load(); }, 2,
                                                fo::FanoutOptions{}, fo::HelperStandby::start());
    ASSERT_TRUE(weaker_failed.load()) << "the weaker unit never started beside the better one";
    if (raised > 0.0f) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, std::vector<int>{1});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "weaker unit failed");
    }
  }
}

// The caller that runs out of units waits for a helper's last one, briefly spinning
// when it is short and sleeping when it is long, and hands back every result either way.
TEST(QueryFanoutDriver, CeilingOrderWaitsForTheHelpersLastUnit) {
  Table t;
  auto units = ascending_ceiling_units(t, 9);
  auto reader = t.reader();
  const auto caller = std::this_thread::get_id();
  for (const auto helper_unit : {std::chrono::microseconds(30), std::chrono::microseconds(3000)}) {
    std::atomic<int> on_helper{0};
    fo::UnitWork<Ceil, int> work = [&](const ReaderPtr&, const fo::EntryPtr&, Ceil c,
                                       const FanoutContext&) -> korvel::Result<int, QueryError> {
      if (std::this_thread::get_id() == caller) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // lets a helper in on one core too
        return c.id;
      }
      const auto until = std::chrono::steady_clock::now() + helper_unit;
      while (std::chrono::steady_clock::now() < until) {
      }
      ++on_helper;
      return c.id;
    };
    for (int round = 0; round < 50; ++round) {
      auto r = fo::fanout_with_ordered<Ceil, int>(reader, units, work, [] { return -INFINITY; }, 2,
                                                  fo::FanoutOptions{}, fo::HelperStandby::start());
      ASSERT_TRUE(r.has_value());
      std::vector<int> ids = *r;
      std::sort(ids.begin(), ids.end());
      ASSERT_EQ(ids.size(), 9u) << "helper unit " << helper_unit.count() << " us, round " << round;
      for (int i = 0; i < 9; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i);
    }
    EXPECT_GT(on_helper.load(), 0);  // the helper took part, so its last unit was waited for
  }
}

// A helper asked for early runs the job it is handed exactly once, off the calling
// thread, whether it is handed over at once, after the helper gave up waiting, after
// an unused handle gave it back, or from many queries at once.
TEST(QueryFanoutDriver, StandbyHelperRunsEachJobOnce) {
  const auto caller = std::this_thread::get_id();
  auto run_on = [](fo::HelperStandby& h) {
    auto done = std::make_shared<std::promise<std::thread::id>>();
    auto got = done->get_future();
    h.run_or_submit([done] { done->set_value(std::this_thread::get_id()); });
    return got.get();
  };
  {
    auto h = fo::HelperStandby::start();
    EXPECT_NE(run_on(h), caller);
  }
  {
    auto late = fo::HelperStandby::start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // well past the helper's wait
    EXPECT_NE(run_on(late), caller);
  }
  { auto unused = fo::HelperStandby::start(); }
  fo::HelperStandby none;
  EXPECT_NE(run_on(none), caller);

  std::atomic<int> ran{0};
  std::vector<std::thread> queries;
  for (int q = 0; q < 6; ++q)
    queries.emplace_back([&, q] {
      for (int i = 0; i < 300; ++i) {
        auto h = (i + q) % 3 ? fo::HelperStandby::start() : fo::HelperStandby{};
        if ((i + q) % 5 == 0) continue;  // dropped unused
        std::promise<void> done;
        h.run_or_submit([&] {
          ++ran;
          done.set_value();
        });
        done.get_future().wait();
      }
    });
  for (auto& t : queries) t.join();
  EXPECT_EQ(ran.load(), 6 * 300 - 6 * 60);
}

}  // namespace
}  // namespace fanouttest
