// A commit that packs rows into cell shards builds them in the table's scratch root,
// never in the system temporary directory: run in a child process whose TMPDIR names a
// regular file, so any use of the system directory fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "supertable/writer/append.h"
#include "support/warning_capture.h"
#include "writer_support.h"

namespace korvel::writertest {
namespace {

// The child: two commits to a vector table whose scratch root is set; the second one
// packs its rows into the cells of the grid the first one trained.
TEST(WriterCommitScratch, Child) {
  const char* arg = std::getenv("KORVEL_CHILD_ARGS");
  if (!arg) GTEST_SKIP() << "run by WriterCommitScratch.CellPackedCommitKeepsToTheScratchRoot";
  const std::filesystem::path root(arg);
  const testing::WarningCapture warnings;
  auto o = table_options(testing::local_provider(root / "t"));
  o.scratch_root = root / "scratch";
  o.user_cell_count = 8;
  o.hidden_cell_count = 8;
  std::filesystem::create_directories(o.scratch_root);
  auto t = Supertable::create(o);
  ASSERT_TRUE(t) << t.error().to_string();
  for (uint32_t seed : {1u, 2u}) {
    std::vector<float> own = testing::normal_floats(300 * kDim, seed);
    auto values = std::make_shared<arrow::FloatArray>(static_cast<int64_t>(own.size()), arrow::Buffer::Wrap(own));
    auto r = wr::append(*t, vector_rows(values, 0, 300));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Handles built from bare options carry no open-time recovery and say so; any other
  // warning is a fault here.
  for (const auto& w : testing::WarningCapture::lines())
    if (w.find("without open-time recovery") == std::string::npos) ADD_FAILURE() << w;
}

TEST(WriterCommitScratch, CellPackedCommitKeepsToTheScratchRoot) {
  testing::TempDir dir;
  const auto not_a_dir = dir.path() / "tmp-is-a-file";
  std::ofstream(not_a_dir) << "x";
  const char* old = std::getenv("TMPDIR");
  const std::string kept = old ? old : "";
  ::setenv("TMPDIR", not_a_dir.c_str(), 1);
  const pid_t pid = testing::spawn_child("WriterCommitScratch.Child", dir.path().string());
  if (old) ::setenv("TMPDIR", kept.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::wait_child(pid)) << "the child's commits failed or it died";
}

}  // namespace
}  // namespace korvel::writertest
