#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <tbb/parallel_for.h>

#include "utils/korvel_error.h"
#include "runtime_bridge.h"
#include "runtime_bridge_fan_out.h"
#include "utils/log.h"
#include "utils/trace.h"
#include "supertable/pools.h"

namespace rb = korvel::runtime_bridge;
using korvel::KorvelError;
using korvel::Result;

TEST(RuntimePools, SizesFromCpuCount) {
  using namespace korvel::supertable;
  struct Case { size_t n, reader, writer; };
  for (auto c : std::vector<Case>{{0, 1, 1}, {1, 1, 1}, {2, 2, 1}, {5, 5, 3}, {8, 8, 4}}) {
    EXPECT_EQ(options::reader_pool_threads(c.n), c.reader) << c.n;
    EXPECT_EQ(options::writer_pool_threads(c.n), c.writer) << c.n;
  }
  EXPECT_EQ(writer::maint_pool_threads(0, 8), 1u);
  EXPECT_EQ(writer::maint_pool_threads(std::nullopt, std::nullopt), 1u);
  EXPECT_EQ(writer::maint_pool_threads(std::nullopt, 6), 6u);
  EXPECT_EQ(writer::maint_pool_threads(3, 6), 3u);
}

TEST(RuntimePools, ThreadNamesAndRunOnPool) {
  auto& reader = korvel::supertable::options::shared_reader_pool();
  auto name = rb::run_on_pool(&reader, "label", [] { return rb::current_thread_name(); });
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("supertable-reader-", 0), 0u) << *name;

  auto maint = korvel::supertable::writer::maint_pool();
  ASSERT_TRUE(maint);
  auto mname = rb::run_on_pool(*maint, "m", [] { return rb::current_thread_name(); });
  EXPECT_EQ(*mname, "hidden-maint-cpu");
  // The calling (host) thread keeps its own name.
  EXPECT_EQ(rb::current_thread_name(), "");

  // A host thread that works inside a pool's arena leaves with its own OS name again.
  std::thread host([&reader] {
    pthread_setname_np(pthread_self(), "host-before");
    EXPECT_TRUE(rb::run_in_pool(&reader, "host", [] { return 0; }));
    reader.execute([] {});
    char os_name[16] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
    EXPECT_STREQ(os_name, "host-before");
    EXPECT_EQ(rb::current_thread_name(), "");
  });
  host.join();
}

TEST(RuntimePools, ThrowingJobIsPoolDropped) {
  auto& reader = korvel::supertable::options::shared_reader_pool();
  auto r = rb::run_on_pool(&reader, "take rows: reader pool dropped result",
                           []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "take rows: reader pool dropped result");
  // The pool still works afterwards.
  EXPECT_EQ(*rb::run_on_pool(&reader, "x", [] { return 7; }), 7);
}

TEST(RuntimePools, NestedHandOffToOwnPoolDoesNotDeadlock) {
  rb::CpuPool one("one-{}", 1);
  auto r = rb::run_on_pool(&one, "outer", [&] {
    // A job of a one-thread pool hands more work to the same pool and waits for it.
    auto inner = rb::run_on_pool(&one, "inner", [] { return 41; });
    std::atomic<int> sum{0};
    one.execute([&] { tbb::parallel_for(0, 100, [&](int i) { sum += i; }); });
    return *inner + (sum == 4950 ? 1 : 0);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

TEST(RuntimePools, RunInPoolRunsInsideThePoolAndKeepsItsBound) {
  rb::CpuPool one("one-{}", 1);
  // Values, void jobs and throwing jobs as run_on_pool gives them; inside, the caller is
  // on the pool, so a nested hand-off to it runs inline.
  EXPECT_EQ(*rb::run_in_pool(&one, "v", [&] { return one.on_pool() ? 7 : 0; }), 7);
  EXPECT_TRUE(rb::run_in_pool(&one, "void", [] {}));
  auto thrown = rb::run_in_pool(&one, "kernel: reader pool dropped result", []() -> int { throw std::runtime_error("x"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().to_string(), "kernel: reader pool dropped result");
  EXPECT_EQ(*rb::run_in_pool(&one, "outer", [&] { return *rb::run_in_pool(&one, "inner", [] { return 41; }) + 1; }),
            42);
  // However many host threads enter at once, no more jobs run together than the pool
  // has threads.
  for (size_t width : {1, 2, 3}) {
    rb::CpuPool pool("bound-{}", width);
    std::atomic<size_t> inside{0}, most{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 6; ++t)
      hosts.emplace_back([&] {
        for (int i = 0; i < 40; ++i)
          (void)rb::run_in_pool(&pool, "bound", [&] {
            const size_t now = ++inside;
            size_t seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(30));
            --inside;
          });
      });
    for (auto& h : hosts) h.join();
    EXPECT_LE(most.load(), width);
  }
}

TEST(RuntimeIo, BlockingTasksOnTwoThreadRuntimeDoNotDeadlock) {
  rb::IoRuntime rt("test-io", 2, 64, 1 << 20, 200);
  // Two outer tasks occupy both core threads and each waits on children it spawns.
  std::vector<rb::JoinHandle<int>> outers;
  for (int o = 0; o < 2; ++o) {
    outers.push_back(rb::spawn(
        [&rt] {
          korvel::runtime_bridge::TaskGroup<KorvelError> g(4, rt);
          std::atomic<int> n{0};
          for (int i = 0; i < 8; ++i)
            g.spawn([&](std::stop_token) -> Result<void, KorvelError> {
              ++n;
              return {};
            });
          EXPECT_TRUE(g.join());
          return n.load();
        },
        rt));
  }
  for (auto& h : outers) EXPECT_EQ(*h.join(), 8);
  EXPECT_GT(rt.live_threads(), 0u);
}

// Keeps the calling thread, and the threads it starts, on one CPU for a scope, so a
// thread that wakes another runs ahead of it as on a one-CPU machine or container.
class OnOneCpu {
 public:
  OnOneCpu() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &saved_)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
  }
  ~OnOneCpu() { sched_setaffinity(0, sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
};

// Tasks queued one after another, before the idle threads woken for the first ones have
// taken them, each still get a thread: `core` waiters block on a leader that blocks on
// a child it queues behind them.
TEST(RuntimeIo, TasksQueuedBeforeWokenThreadsRunStillGetThreads) {
  OnOneCpu pinned;
  for (size_t core : {1u, 2u}) {
    SCOPED_TRACE(core);
    rb::IoRuntime rt("test-io", core, 16, 1 << 20, 200);
    for (int round = 0; round < 20; ++round) {
      // The core threads go idle first: the race opens when they are woken.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::promise<void> led;
      std::shared_future<void> leader_done = led.get_future().share();
      auto leader = rb::spawn(
          [&rt, &led] {
            int child = *rb::spawn([] { return 1; }, rt).join();
            led.set_value();
            return child;
          },
          rt);
      std::vector<rb::JoinHandle<void>> waiters;
      for (size_t w = 0; w < core; ++w) waiters.push_back(rb::spawn([leader_done] { leader_done.wait(); }, rt));
      EXPECT_EQ(*leader.join(), 1);
      for (auto& h : waiters) EXPECT_TRUE(h.join());
    }
  }
}

TEST(RuntimeIo, TaskGroupStopsOnFirstError) {
  rb::IoRuntime rt("test-io", 2, 8, 1 << 20, 200);
  korvel::runtime_bridge::TaskGroup<KorvelError> g(1, rt);
  std::atomic<int> ran{0};
  g.spawn([&](std::stop_token) -> Result<void, KorvelError> {
    ++ran;
    return korvel::unexpected(KorvelError::io("first"));
  });
  // With one task in flight at a time, later spawns see the stop and are skipped.
  for (int i = 0; i < 5; ++i)
    g.spawn([&](std::stop_token st) -> Result<void, KorvelError> {
      if (!st.stop_requested()) ++ran;
      return {};
    });
  auto r = g.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "first");
  EXPECT_EQ(ran.load(), 1);
}

TEST(RuntimeIo, ThrowingTaskBecomesInvariantError) {
  korvel::runtime_bridge::TaskGroup<KorvelError> g;
  g.spawn([](std::stop_token) -> Result<void, KorvelError> { throw std::logic_error("bad"); });
  auto r = g.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KorvelError::Kind::Backend);
  EXPECT_NE(r.error().message().find("invariant: "), std::string::npos);
  auto h = rb::spawn([]() -> int { throw std::runtime_error("x"); });
  EXPECT_FALSE(h.join());
}

// The caller works beside at most limit - 1 helpers: every index runs once, no more
// than `limit` at a time; after a failure nothing new starts and the failure (or a
// throw, as an invariant) comes back.
TEST(RuntimeIo, CallerFanOutRunsEachTaskOnceWithinTheLimit) {
  const auto invariant = [](std::string_view what) { return KorvelError::backend(std::string(what)); };
  for (size_t limit : {1u, 3u, 64u}) {
    std::vector<std::atomic<int>> runs(40);
    std::atomic<int> running{0}, peak{0}, on_caller{0};
    const auto caller = std::this_thread::get_id();
    std::function<Result<void, KorvelError>(size_t)> task = [&](size_t i) -> Result<void, KorvelError> {
      const int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      if (std::this_thread::get_id() == caller) ++on_caller;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++runs[i];
      --running;
      return {};
    };
    ASSERT_TRUE(rb::caller_fan_out<KorvelError>(runs.size(), limit, task, invariant)) << limit;
    for (auto& r : runs) EXPECT_EQ(r.load(), 1) << limit;
    EXPECT_LE(peak.load(), static_cast<int>(limit));
    // Alone, the caller runs everything; beside helpers its share depends on how soon
    // they start (under load they may take every task before it takes one).
    if (limit == 1) EXPECT_EQ(on_caller.load(), static_cast<int>(runs.size()));
  }
  std::atomic<int> started{0};
  std::function<Result<void, KorvelError>(size_t)> failing = [&](size_t i) -> Result<void, KorvelError> {
    ++started;
    if (i == 2) return korvel::unexpected(KorvelError::io("third"));
    return {};
  };
  auto r = rb::caller_fan_out<KorvelError>(1000, 1, failing, invariant);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "third");
  EXPECT_EQ(started.load(), 3);
  std::function<Result<void, KorvelError>(size_t)> throwing = [](size_t) -> Result<void, KorvelError> {
    throw std::logic_error("bad");
  };
  auto t = rb::caller_fan_out<KorvelError>(4, 2, throwing, invariant);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("invariant: "), std::string::npos);
}

TEST(RuntimeIo, SharedRuntimeNamesItsThreads) {
  auto h = rb::spawn([] { return rb::current_thread_name(); });
  EXPECT_EQ(*h.join(), "korvel-io");
}

// Work moved to a CPU pool, the I/O runtime or a task group runs inside the span of the
// caller that moved it, and log events there name that span.
TEST(RuntimeSpans, HandOffsKeepTheCallersSpan) {
  namespace trace = korvel::utils::trace;
  auto span_name = [] { return trace::current() ? trace::current()->name() : std::string("none"); };
  rb::CpuPool pool("span-{}", 2);
  EXPECT_EQ(*rb::run_on_pool(&pool, "before", span_name), "none");
  {
    trace::Entered outer(std::make_shared<const trace::Span>("compaction"));
    EXPECT_EQ(*rb::run_on_pool(&pool, "pool", span_name), "compaction");
    EXPECT_EQ(*rb::spawn(span_name).join(), "compaction");
    std::promise<std::string> from_spawn_on;
    rb::spawn_on(&pool, [&] { from_spawn_on.set_value(span_name()); });
    EXPECT_EQ(from_spawn_on.get_future().get(), "compaction");
    std::atomic<int> in_span{0};
    rb::TaskGroup<KorvelError> group(2);
    for (int i = 0; i < 4; ++i)
      group.spawn([&](std::stop_token) -> Result<void, KorvelError> {
        in_span += span_name() == "compaction";
        return {};
      });
    ASSERT_TRUE(group.join());
    EXPECT_EQ(in_span, 4);
    {
      // A nested span replaces it until its scope ends, on the pool too.
      trace::Entered inner(std::make_shared<const trace::Span>("merge"));
      EXPECT_EQ(*rb::run_on_pool(&pool, "pool", span_name), "merge");
    }
    EXPECT_EQ(span_name(), "compaction");

    static std::vector<std::string> lines;
    lines.clear();
    korvel::log::set_capture([](korvel::log::Level, std::string_view, std::string_view line) {
      lines.emplace_back(line);
    });
    (void)rb::run_on_pool(&pool, "log", [] { korvel::log::error("korvel::test", "from the pool"); });
    korvel::log::set_capture(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "korvel::test: from the pool span=compaction");
  }
  // The pool threads do not keep the span once the jobs are done.
  EXPECT_EQ(*rb::run_on_pool(&pool, "after", span_name), "none");
  EXPECT_EQ(span_name(), "none");
}
