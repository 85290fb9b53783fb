// A query's work beside the caller: two parts side by side, or indices shared with a
// helper, each exactly once, the caller's part on the caller, and the call returns only
// when all are done, whichever thread took them (a helper that wakes after the caller
// took the work must leave it alone).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "supertable/query/vector/side_job.h"

namespace {

namespace qv = korvel::supertable::query::vector;

TEST(TableVectorSideJob, EachPartRunsOnceAndIsDoneOnReturn) {
  for (bool helper : {false, true}) {
    for (int round = 0; round < 2000; ++round) {
      int mine = 0;
      std::atomic<int> other = 0;
      std::thread::id mine_on;
      // Some rounds keep the caller busy long enough for a helper to take the other part.
      const int spin = round % 4 == 0 ? 20000 : 0;
      qv::run_side_by_side(
          helper,
          [&] {
            mine_on = std::this_thread::get_id();
            for (volatile int i = 0; i < spin; ++i) {
            }
            ++mine;
          },
          [&] { other.fetch_add(1); });
      ASSERT_EQ(mine, 1) << helper << " " << round;
      ASSERT_EQ(other.load(), 1) << helper << " " << round;
      ASSERT_EQ(mine_on, std::this_thread::get_id());
    }
  }
}

}  // namespace

// Indices shared between the caller and a helper: each runs once, and a helper that
// comes late or never leaves the work to the caller.
TEST(TableVectorSideJob, SharedIndicesRunOnceEach) {
  for (bool helper : {false, true}) {
    for (size_t n : {0, 1, 2, 7, 64}) {
      for (int round = 0; round < 300; ++round) {
        std::vector<std::atomic<int>> ran(n);
        const int spin = round % 3 == 0 ? 2000 : 0;
        const bool ok = qv::run_shared(n, helper, [&](size_t i) {
          for (volatile int s = 0; s < spin; ++s) {
          }
          ran[i].fetch_add(1);
          return true;
        });
        ASSERT_TRUE(ok);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(ran[i].load(), 1) << helper << " " << n << " " << i;
      }
    }
  }
}

// A failing index is reported; every index claimed before it ran, and none twice.
TEST(TableVectorSideJob, SharedIndicesReportAFailure) {
  for (bool helper : {false, true}) {
    for (int round = 0; round < 300; ++round) {
      constexpr size_t n = 200;
      std::vector<std::atomic<int>> ran(n);
      const bool ok = qv::run_shared(n, helper, [&](size_t i) {
        ran[i].fetch_add(1);
        return i != 5;
      });
      ASSERT_FALSE(ok);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_LE(ran[i].load(), 1) << i;
        if (i <= 5) ASSERT_EQ(ran[i].load(), 1) << i;
      }
    }
  }
}

// One query's steps through one session, as a search makes them: the side part and
// the shared indices each run once, the caller's part on the caller, whether the
// session's helper is awake, busy, gone after its idle wait, or closed.
TEST(TableVectorSideJob, SessionServesEveryStepOfAQuery) {
  for (int round = 0; round < 200; ++round) {
    auto session = qv::HelperSession::start(true);
    ASSERT_NE(session, nullptr);
    for (int step = 0; step < 6; ++step) {
      if (round % 10 == 0 && step == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // helper leaves
      if (round % 7 == 0 && step == 4) session->close();
      int mine = 0;
      std::atomic<int> other = 0;
      std::thread::id mine_on;
      qv::run_side_by_side(
          true,
          [&] {
            mine_on = std::this_thread::get_id();
            ++mine;
          },
          [&] { other.fetch_add(1); }, session.get());
      ASSERT_EQ(mine, 1);
      ASSERT_EQ(other.load(), 1) << round << " " << step;
      ASSERT_EQ(mine_on, std::this_thread::get_id());
      std::vector<std::atomic<int>> ran(9);
      ASSERT_TRUE(qv::run_shared(
          ran.size(), true,
          [&](size_t i) {
            ran[i].fetch_add(1);
            return true;
          },
          session.get()));
      for (auto& r : ran) ASSERT_EQ(r.load(), 1) << round << " " << step;
    }
  }
  EXPECT_EQ(qv::HelperSession::start(false), nullptr);
}
