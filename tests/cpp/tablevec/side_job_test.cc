// Two parts of a query run side by side: each exactly once, the caller's part on the
// caller, and the call returns only when both are done, whichever thread took the other
// part (a helper that wakes after the caller took it must leave it alone).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
