// Settings a table was opened with reach the query, drain, split and sweep code that
// runs for it, and its hidden index, rather than the process-wide configuration.
#include <gtest/gtest.h>

#include "drain_support.h"
#include "supertable/gc/sweep.h"
#include "supertable/query/vector/ivf_plan.h"
#include "utils/log.h"

namespace korvel::draintest {
namespace {

TEST(TableOptionsSettings, ANonDefaultSettingIsUsedWhereTheConfigurationWasRead) {
  // Info lines reach the capture below when this sets the filter (the first log call
  // of the process reads it; ctest runs each test in a process of its own).
  ::setenv("SPDLOG_LEVEL", "info,korvel::supertable::drain=debug", 0);
  testing::TempDir scratch;
  VecTable t(4, superfile::vector::Metric::L2Sq, [&](st::options::SupertableOptions& o) {
    o.vector_settings.fine_nprobe_floor = 11;
    o.vector_settings.serve_near_tie_slack = 0.45f;
    o.vector_settings.drain_batch_superfiles = 0;
    o.vector_settings.cell_split_doc_cap = 777;
    o.vector_settings.search_mode = config::VectorSearchMode::FlatIvf;
    o.stale_seal_timeout_ms = 3600000;
    o.scratch_root = scratch.path();
    o.drain_build_timers = true;
  });
  const auto& user = *t.table().inner()->options();
  const auto& hidden = *t.hidden().inner()->options();

  // The hidden index follows the table's settings.
  EXPECT_EQ(hidden.vector_settings.fine_nprobe_floor, 11u);
  EXPECT_EQ(hidden.vector_settings.search_mode, config::VectorSearchMode::FlatIvf);
  EXPECT_EQ(hidden.scratch_root, scratch.path());

  auto reader = t.table().reader_strong();
  ASSERT_TRUE(reader);
  const auto unstamped = st::query::vector::user_routing_record(*reader, "emb", 10);
  EXPECT_EQ(unstamped.fine_nprobe, 11u);
  // Without a law the grid's near ties widen the served cells, by the table's window.
  EXPECT_EQ(unstamped.slack, 0.45f);
  EXPECT_GT(unstamped.nprobe_max, unstamped.nprobe_min);

  const auto drain = st::drain::DrainOptions::from_options(user);
  EXPECT_EQ(drain.batch_superfiles, 0);
  EXPECT_EQ(drain.scratch_root, scratch.path());
  EXPECT_TRUE(drain.build_timers);
  EXPECT_EQ(st::split::SplitSettings::from_options(hidden).rule.doc_cap, 777u);
  // An hour's seal timeout plus a minute for each of the ten commit attempts.
  EXPECT_EQ(st::gc::young_object_floor(user), std::chrono::seconds(3600 + 600));

  // A drain batch of 0 skips the drain; the default batch drains.
  t.append(0, 200);
  auto skipped = st::drain::drain_user_superfiles_to_hidden_cells(t.table(), drain);
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_EQ(skipped->rows, 0u);
  auto batched = drain;
  batched.batch_superfiles = 64;
  log::set_capture(capture_line);
  auto drained = st::drain::drain_user_superfiles_to_hidden_cells(t.table(), batched);
  log::set_capture(nullptr);
  ASSERT_TRUE(drained) << drained.error().to_string();
  EXPECT_EQ(drained->rows, 200u);
  // The table's diagnostics switch logs the drain's phase times (debug events).
  if (log::enabled(log::Level::Debug, "korvel::supertable::drain"))
    EXPECT_TRUE(std::any_of(g_log_lines.begin(), g_log_lines.end(), [](const std::string& l) {
      return l.find("[optdrain] materialize + assign_spill phases") != std::string::npos;
    }));
  // The first drain gives the hidden cells the table's fine probe floor, and the
  // hidden list decodes with it.
  auto reopened = t.reopen();
  const auto strategy = reopened.inner()->hidden_index()->current()->get_partition_strategy();
  const auto* cells = std::get_if<mf::list::VectorCell>(&strategy);
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(cells->routing.fine_nprobe, 11u);
}

}  // namespace
}  // namespace korvel::draintest
