// Phase spans, their close with trace::end, and the close-out guard. Spans are enabled
// by the log filter, read once per process, so the enabled cases run in a child started
// with SPDLOG_LEVEL naming the test's target at trace level.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/child_process.h"
#include "utils/log.h"
#include "utils/trace.h"

namespace {

namespace trace = korvel::utils::trace;
constexpr std::string_view kTraceOn = "korvel::trace_test";

std::vector<std::string> g_trace_lines;
void keep_trace_line(korvel::log::Level, std::string_view, std::string_view line) { g_trace_lines.emplace_back(line); }

std::string trace_span_now() { return trace::current() ? trace::current()->name() : "none"; }

TEST(TraceSpans, Child) {
  if (!std::getenv("KORVEL_CHILD_ARGS")) GTEST_SKIP() << "run by TraceSpans.PhaseSpansOpenAndCloseOnce";
  korvel::log::set_capture(keep_trace_line);
  trace::Entered outer(std::make_shared<const trace::Span>("outer"));
  {
    const trace::PhaseSpan phase(kTraceOn, "phase", {{"units", "3"}});
    EXPECT_EQ(trace_span_now(), "phase");
    korvel::log::info(kTraceOn, "inside");
  }
  EXPECT_EQ(trace_span_now(), "outer");
  {
    // Fields recorded once known reach the closing entry; a recorded name replaces its value.
    trace::PhaseSpan counted(kTraceOn, "counted", {{"units", "0"}});
    counted.record("units", "4");
    counted.record("survivors", "2");
    EXPECT_EQ(trace_span_now(), "counted");
  }
  const std::vector<std::string> enabled = g_trace_lines;
  g_trace_lines.clear();
  {
    // A target the filter leaves off: no span, and the caller's stays current.
    const trace::PhaseSpan off("korvel::quiet_test", "quiet");
    EXPECT_EQ(trace_span_now(), "outer");
  }
  trace::end(nullptr);
  trace::end(std::make_shared<const trace::Span>(korvel::log::Level::Trace, "korvel::quiet_test", "x",
                                                 trace::Span::Fields{}));
  // A span that was only created writes its entry once when closed.
  trace::end(std::make_shared<const trace::Span>(korvel::log::Level::Trace, std::string(kTraceOn), "created",
                                                 trace::Span::Fields{}));
  korvel::log::set_capture(nullptr);
  EXPECT_EQ(enabled, (std::vector<std::string>{"korvel::trace_test: phase units=3 span=phase",
                                                "korvel::trace_test: inside span=phase",
                                                "korvel::trace_test: phase units=3 span=phase",
                                                "korvel::trace_test: counted units=0 span=counted",
                                                "korvel::trace_test: counted units=4 survivors=2 span=counted"}));
  EXPECT_EQ(g_trace_lines, (std::vector<std::string>{"korvel::trace_test: created span=created"}));
}

TEST(TraceSpans, PhaseSpansOpenAndCloseOnce) {
  const char* old = std::getenv("SPDLOG_LEVEL");
  const std::string kept = old ? old : "";
  ::setenv("SPDLOG_LEVEL", "warn,korvel::trace_test=trace", 1);
  const pid_t pid = korvel::testing::spawn_child("TraceSpans.Child", "1");
  if (old) ::setenv("SPDLOG_LEVEL", kept.c_str(), 1);
  else ::unsetenv("SPDLOG_LEVEL");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(korvel::testing::wait_child(pid));
}

TEST(TraceSpans, CloseOutReleasesItsHandles) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> a = first, b = second;
  trace::CloseOut guard(std::move(first), std::move(second));
  EXPECT_FALSE(a.expired());
  std::move(guard).finish_batches();
  EXPECT_TRUE(a.expired());
  EXPECT_TRUE(b.expired());
  trace::CloseOut{}.finish_batches();  // empty: nothing to release
}

}  // namespace
