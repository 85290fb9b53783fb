/*
 * Tests how work is measured: CPU time per kernel, trace recorders and the visible bytes of Arrow
 * arrays. Timing depends on a collection scope that makes a collector current for the thread;
 * outside one, timed code still runs and returns its value but reports zero. Byte counts cover
 * just the rows a slice shows, not the whole buffers behind it.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <string>
#include <vector>
#define ASSERT_OK(expr) ASSERT_TRUE((expr).ok())

#include "runtime_metrics/ingest.h"
#include "runtime_metrics/op_stats.h"
#include "utils/recorders.h"
#include "utils/int128.h"

namespace ops = korvel::runtime_metrics::op_stats;
namespace cpu = korvel::runtime_metrics::cpu;
using korvel::runtime_metrics::ingest::visible_array_bytes;

TEST(MetricsOpStats, UntimedWithoutScope) {
  auto [v, ns] = ops::timed_section([] { return 5; });
  EXPECT_EQ(v, 5);
  EXPECT_EQ(ns, 0u);
  auto c = std::make_shared<ops::OpStatsCollector>();
  EXPECT_EQ(ops::timed_kernel(c, [] { return 3; }), 3);
  EXPECT_EQ(c->kernel_cpu_ns.load(), 0u);
  EXPECT_EQ(ops::current(), nullptr);
  EXPECT_EQ(cpu::thread_cpu_delta_ns(std::nullopt), 0u);
  // A start mark beyond the clock's present value gives 0 rather than a wrapped, huge difference.
  EXPECT_EQ(cpu::thread_cpu_delta_ns(static_cast<korvel::UInt128>(UINT64_MAX) * 4), 0u);
}

TEST(MetricsOpStats, ScopesBracketsAndSuppression) {
  auto c = std::make_shared<ops::OpStatsCollector>();
  {
    ops::CollectionScope scope(c);
    EXPECT_EQ(ops::current(), c);
    auto spin = [] {
      // volatile keeps the compiler from removing the loop, which must burn enough CPU time for
      // the counter to move.
      volatile uint64_t x = 0;
      for (int i = 0; i < 2000000; ++i) x += i;
      return 1;
    };
    ops::timed_kernel(c, spin);
    EXPECT_GT(c->kernel_cpu_ns.load(), 0u);
    uint64_t before = c->kernel_cpu_ns.load();
    // The bracket charges its whole run to the collector, so sections timed inside it report 0;
    // otherwise the same CPU time would be counted twice.
    ops::outer_bracket(c, [&] {
      auto [r, ns] = ops::timed_section(spin);
      EXPECT_EQ(ns, 0u);  // silenced inside an outer bracket
      ops::timed_kernel(c, spin);
      return r;
    });
    EXPECT_GT(c->kernel_cpu_ns.load(), before);
    ops::suppressed([&] { EXPECT_EQ(ops::current(), nullptr); });
    EXPECT_EQ(ops::current(), c);
    // The collector must become current again when the suppressed call leaves by an exception, not
    // just on a normal return.
    try {
      ops::suppressed([]() -> int { throw 1; });
    } catch (int) {
    }
    EXPECT_EQ(ops::current(), c);
  }
  EXPECT_EQ(ops::current(), nullptr);
  EXPECT_EQ(ops::ACTIVE_SCOPES.load(), 0u);
}

TEST(MetricsOpStats, DebugFormListsTheTwentyCountersInOrder) {
  ops::OpStatsCollector c;
  c.vector_rows_reranked = 4;
  c.planned_read_ranges = 5;
  c.vector_rows_cut = 21;
  const std::string s = c.debug_string();
  const std::vector<std::string> order{
      "fts_postings_bytes", "vector_cells_scanned", "vector_candidates_scanned", "vector_rows_reranked",
      "planned_read_ranges", "superfiles_opened", "superfiles_considered", "superfiles_pruned", "sql_page_bytes",
      "rows_materialized", "kernel_cpu_ns", "rows_written", "scalar_bytes_written", "vector_bytes_written",
      "fts_text_bytes_written", "rows_tombstoned", "superfiles_written", "planned_write_requests",
      "superfile_bytes_written", "fts_terms_indexed", "vector_rows_cut"};
  size_t at = 0;
  for (const auto& name : order) {
    // Searching from the previous hit is what checks the order, as a name printed too early is no
    // longer found. The leading space and the colon stop a match inside a longer name.
    const auto found = s.find(" " + name + ": ", at);
    ASSERT_NE(found, std::string::npos) << name << " out of order in " << s;
    at = found;
  }
  EXPECT_NE(s.find("vector_rows_reranked: 4, planned_read_ranges: 5,"), std::string::npos) << s;
  EXPECT_NE(s.find("vector_rows_cut: 21 }"), std::string::npos) << s;
}

// Entries recorded while disabled are dropped, not kept for later, and taking them empties the
// recorder: the second take after {3} finds nothing.
TEST(MetricsRecorders, RecordOnlyWhileEnabled) {
  namespace at = korvel::test_helpers::admit_trace;
  at::record_admit({1, 2});
  EXPECT_TRUE(at::take_admits().empty());
  at::enable(true);
  at::record_admit({3});
  at::record_fine({{4, 0.5f}});
  EXPECT_EQ(at::take_admits(), (std::vector<std::vector<uint32_t>>{{3}}));
  EXPECT_EQ(at::take_fines().size(), 1u);
  EXPECT_TRUE(at::take_admits().empty());
  at::enable(false);
}

TEST(MetricsIngest, ViewArrays) {
  // No bitmap; views of lengths 5, 12 and 13: 16 * 3 + 13.
  arrow::StringViewBuilder b;
  // Views take 16 bytes each and hold strings of up to 12 bytes inline, so of these three lengths
  // just the 13 adds bytes outside its view.
  ASSERT_OK(b.Append(std::string(5, 'a')));
  ASSERT_OK(b.Append(std::string(12, 'b')));
  ASSERT_OK(b.Append(std::string(13, 'c')));
  auto arr = *b.Finish();
  // Without the bitmap its byte drops out of the sum; the null count is set to match.
  arr->data()->buffers[0] = nullptr;
  arr->data()->null_count = 0;
  EXPECT_EQ(visible_array_bytes(*arr), 61u);

  // 1-byte, 20-byte and a null, with a bitmap: 48 + 20 + 1.
  arrow::StringViewBuilder b2;
  ASSERT_OK(b2.Append("x"));
  ASSERT_OK(b2.Append(std::string(20, 'y')));
  ASSERT_OK(b2.AppendNull());
  auto arr2 = *b2.Finish();
  EXPECT_EQ(visible_array_bytes(*arr2), 69u);
  // A slice is charged for its own views only.
  EXPECT_EQ(visible_array_bytes(*arr2->Slice(0, 1)), 16u + 1u);
}

TEST(MetricsIngest, ListSlices) {
  arrow::Int64Builder vb;
  for (int64_t i = 0; i < 10; ++i) ASSERT_OK(vb.Append(i));
  arrow::Int32Builder ob;
  // These offsets give lists of 2, 2, 3, 2 and 0 values. A slice of two lists needs three 4-byte
  // offsets, hence 12 bytes, and its child range 4 to 9 holds five values.
  for (int32_t o : {0, 2, 4, 7, 9, 9}) ASSERT_OK(ob.Append(o));
  auto values = *vb.Finish();
  auto offsets = *ob.Finish();
  auto list = *arrow::ListArray::FromArrays(*offsets, *values);
  auto slice = list->Slice(2, 2);  // visible offsets 4, 7, 9
  // 12 bytes of offsets + 5 int64 child values.
  EXPECT_EQ(visible_array_bytes(*slice), 12u + 5u * 8u);
  auto empty = list->Slice(4, 1);  // offsets 9, 9: the child is not measured
  EXPECT_EQ(visible_array_bytes(*empty), 8u);
  auto ints = *ob.Finish();
  ASSERT_OK(ob.AppendValues({1, 2, 3, 4}));
  ints = *ob.Finish();
  EXPECT_LE(visible_array_bytes(*ints->Slice(1, 2)), visible_array_bytes(*ints));
}
