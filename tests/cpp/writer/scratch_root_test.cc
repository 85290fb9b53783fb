// A commit that packs rows into cell shards builds them in the table's scratch root,
// never in the system temporary directory: run in a child process whose TMPDIR names a
// regular file, so any use of the system directory fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "support/child_process.h"
#include "supertable/writer/append.h"
#include "utils/log.h"
#include "writer_support.h"

namespace korvel::writertest {
namespace {

std::mutex g_warn_mu;
std::vector<std::string> g_warnings;

void keep_warnings(log::Level level, std::string_view, std::string_view line) {
  if (level < log::Level::Warn) return;
  std::lock_guard lock(g_warn_mu);
  g_warnings.emplace_back(line);
}

// The child: two commits to a vector table whose scratch root is set; the second one
// packs its rows into the cells of the grid the first one trained.
TEST(WriterCommitScratch, Child) {
  const char* arg = std::getenv("KORVEL_CHILD_ARGS");
  if (!arg) GTEST_SKIP() << "run by WriterCommitScratch.CellPackedCommitKeepsToTheScratchRoot";
  const std::filesystem::path root(arg);
  log::set_capture(keep_warnings);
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
  log::set_capture(nullptr);
  for (const auto& w : g_warnings) ADD_FAILURE() << w;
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
