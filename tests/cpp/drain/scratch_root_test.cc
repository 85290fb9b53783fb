// A drain's hidden-index commit fetches the previous centroid section into the table's
// scratch root, never into the system temporary directory: the child below makes TMPDIR
// name a regular file before it drains, so any use of the system directory fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "drain_support.h"
#include "support/child_process.h"
#include "support/warning_capture.h"

namespace korvel::draintest {
namespace {

namespace dr = st::drain;

// The child: two drains of a table whose scratch root is set; the second one's commit
// composes the centroid state from the section the first one wrote.
TEST(DrainScratch, Child) {
  if (!std::getenv("KORVEL_CHILD_ARGS")) GTEST_SKIP() << "run by DrainScratch.PreviousSectionGoesToTheScratchRoot";
  testing::TempDir scratch;
  VecTable t(8, superfile::vector::Metric::L2Sq,
             [&](st::options::SupertableOptions& o) { o.scratch_root = scratch.path(); });
  const auto not_a_dir = scratch.path() / "tmp-is-a-file";
  std::ofstream(not_a_dir) << "x";
  ::setenv("TMPDIR", not_a_dir.c_str(), 1);
  const testing::WarningCapture warnings;
  dr::DrainOptions all;
  all.batch_superfiles = -1;
  all.scratch_root = scratch.path();
  for (int round = 0; round < 2; ++round) {
    t.append(round * 400, 400);
    auto r = dr::drain_user_superfiles_to_hidden_cells(t.table(), all);
    ASSERT_TRUE(r) << "drain " << round << ": " << r.error().to_string();
    const auto& m = t.hidden().current()->manifest();
    ASSERT_TRUE(m && m->slow_vector_state_centroids) << "the drain's commit wrote a centroid section";
  }
  ::unsetenv("TMPDIR");
  for (const auto& w : testing::WarningCapture::lines()) ADD_FAILURE() << w;
}

TEST(DrainScratch, PreviousSectionGoesToTheScratchRoot) {
  const pid_t pid = testing::spawn_child("DrainScratch.Child", "1");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::wait_child(pid)) << "the child's drains failed or it died";
}

}  // namespace
}  // namespace korvel::draintest
