// The timing lines of a vector-table commit: written with the object-store I/O timeline
// switched on (a process whose configuration sets it, at info level), absent otherwise.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "commit_support.h"
#include "storage/io_counters.h"
#include "support/child_process.h"
#include "utils/log.h"

namespace korvel::committest {
namespace {

std::mutex captured_mu;
std::vector<std::string> captured;

void capture(log::Level, std::string_view, std::string_view line) {
  std::lock_guard lock(captured_mu);
  captured.emplace_back(line);
}

// Appends to a fresh vector table and returns the lines of the two timing events.
std::vector<std::string> timing_lines_of_one_vector_commit() {
  {
    std::lock_guard lock(captured_mu);
    captured.clear();
  }
  log::set_capture(capture);
  testing::TempDir d;
  auto t = Supertable::create(vector_options_on(local(d.path() / "t")));
  EXPECT_TRUE(t) << t.error().to_string();
  std::vector<int64_t> ns;
  for (int64_t i = 0; i < 120; ++i) ns.push_back(i);
  if (t) EXPECT_TRUE(supertable::writer::append(*t, vector_rows_of(ns)));
  log::set_capture(nullptr);
  std::vector<std::string> out;
  std::lock_guard lock(captured_mu);
  for (const auto& l : captured)
    if (l.find("[supertable commit]") != std::string::npos) out.push_back(l);
  return out;
}

TEST(WriterCommitTimingChild, Run) {
  if (!testing::child_args()) GTEST_SKIP() << "runs only as a child";
  const auto lines = timing_lines_of_one_vector_commit();
  // The table options taken from the child's configuration switched the timeline on.
  ASSERT_TRUE(storage::io_counters::timeline_on());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[supertable commit] flatten "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ms + shard pack/finish "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[supertable commit] build "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" MiB output) + upload drain "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" MiB data PUT)"), std::string::npos) << lines[1];
}

TEST(WriterCommitTiming, LinesOnlyWithTheTimelineOn) {
  if (testing::child_args()) GTEST_SKIP();
  testing::TempDir d;
  std::filesystem::create_directories(d.path() / "korvel");
  std::ofstream(d.path() / "korvel" / "config.yaml") << "diagnostics:\n  io_timeline: true\n";
  // The child reads its configuration from this directory, at info level.
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_level = std::getenv("SPDLOG_LEVEL");
  const std::string keep_xdg = old_xdg ? old_xdg : "", keep_level = old_level ? old_level : "";
  ::setenv("XDG_CONFIG_HOME", d.path().c_str(), 1);
  ::setenv("SPDLOG_LEVEL", "info", 1);
  const pid_t child = testing::spawn_child("WriterCommitTimingChild.Run", "on");
  old_xdg ? ::setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  old_level ? ::setenv("SPDLOG_LEVEL", keep_level.c_str(), 1) : ::unsetenv("SPDLOG_LEVEL");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::wait_child(child));

  const auto lines = timing_lines_of_one_vector_commit();
  if (storage::io_counters::timeline_on()) GTEST_SKIP() << "this process's own configuration switches the timeline on";
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace korvel::committest
