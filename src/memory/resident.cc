/*
 * Works out the process memory limit for SQL statements and checks resident memory against it, at
 * a statement's start and while it runs. process_limit picks the limit, check_start takes one
 * sample on the calling thread, and a LimitWatch registers with a single process-wide sampler
 * thread that pushes samples into it. The watch latches the first sample above its limit, and the
 * running statement learns of it by polling exceeded().
 */
#include "memory/resident.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime_bridge.h"
#include "runtime_metrics/rss.h"
#include "utils/log.h"

namespace korvel::memory::resident {
namespace {

constexpr std::string_view kTarget = "korvel::memory::resident";

std::atomic<std::optional<uint64_t> (*)()> g_source{nullptr};

std::optional<uint64_t> sample() {
  // Loaded atomically because both the sampler thread and statement threads come through here.
  if (auto s = g_source.load()) return s();
  return runtime_metrics::rss::status_field_bytes("RssAnon:");
}

// The sampler: one thread, parked while nobody watches.
class Sampler {
 public:
  static Sampler* get() {
    static std::mutex start_mu;
    static Sampler* instance = nullptr;
    std::lock_guard l(start_mu);
    if (!instance) {
      auto* s = new Sampler();
      try {
        std::thread t([s] { s->run(); });
        // Detached and never stopped: the Sampler is not deleted once its thread runs, so the
        // pointer the thread captured stays valid.
        t.detach();
      } catch (const std::exception& e) {
        log::warn(kTarget,
                  "the SQL memory sampler did not start; this statement is checked against the process memory "
                  "limit only at its start, and the next one retries",
                  {{"error", e.what()}});
        delete s;
        // instance is still null here, so the next call tries to start the thread again.
        return nullptr;
      }
      instance = s;
    }
    return instance;
  }

  void add(LimitWatch* w) {
    std::lock_guard l(mu_);
    watchers_.push_back(w);
    // Wakes the sampler from either wait, so a new watch gets a sample at once instead of after
    // the rest of the 100 ms.
    cv_.notify_all();
  }
  void remove(LimitWatch* w) {
    // Observing happens under the same mutex, so once this returns the sampler no longer touches w
    // and it may be destroyed.
    std::lock_guard l(mu_);
    std::erase(watchers_, w);
  }

 private:
  void run() {
    runtime_bridge::set_current_thread_name("korvel-rss-sampler");
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !watchers_.empty(); });
      // The figure is read without the lock so that statements can register and leave meanwhile.
      // The watcher list is walked only after relocking, which leaves out any watch removed in
      // between.
      l.unlock();
      auto s = sample();
      l.lock();
      if (s)
        for (auto* w : watchers_) w->observe(*s);
      cv_.wait_for(l, std::chrono::milliseconds(100));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LimitWatch*> watchers_;
};

}  // namespace

std::optional<uint64_t> limit_from(std::optional<uint64_t> configured, std::optional<uint64_t> cgroup_limit) {
  if (configured) return *configured == 0 ? std::nullopt : configured;
  if (!cgroup_limit) return std::nullopt;
  uint64_t c = *cgroup_limit;
  // Dividing before multiplying keeps c * 90 from overflowing, and the second term restores what
  // the division dropped: 250 gives 2 * 90 + 50 * 90 / 100 = 225. A limit of 1 gives 0, which the
  // next line raises to 1.
  uint64_t l = (c / 100) * 90 + ((c % 100) * 90) / 100;
  return std::max<uint64_t>(1, l);
}

namespace {

// The limit a cgroup implies, read and logged once: it cannot change under the process.
std::optional<uint64_t> cgroup_limit() {
  static const std::optional<uint64_t> limit = [] {
    auto cg = runtime_metrics::rss::cgroup_memory_limit_bytes();
    auto l = limit_from(std::nullopt, cg);
    log::info(kTarget, "SQL process memory limit from the cgroup",
              {{"cgroup", cg ? std::to_string(*cg) : std::string("none")},
               {"limit", l ? std::to_string(*l) : std::string("none")}});
    return l;
  }();
  return limit;
}

bool rss_reported() {
  // The first sample decides for the whole process; later calls reuse the answer.
  static const bool reported = sample().has_value();
  return reported;
}

}  // namespace

std::optional<uint64_t> process_limit(std::optional<uint64_t> configured) {
  std::optional<uint64_t> l;
  if (configured) {
    // A configured value, even 0 for no limit, keeps the cgroup from being consulted.
    l = limit_from(configured, std::nullopt);
    static std::once_flag logged;
    std::call_once(logged, [&] {
      log::info(kTarget, "SQL process memory limit from config", {{"limit", l ? std::to_string(*l) : std::string("none")}});
    });
  } else {
    l = cgroup_limit();
  }
  if (l && !rss_reported()) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      log::warn(kTarget,
                "SQL process memory limit disabled: this platform does not report the process's anonymous "
                "resident memory",
                {{"limit", std::to_string(*l)}});
    });
    l.reset();
  }
  return l;
}

std::string over_process_limit(uint64_t resident, uint64_t limit) {
  return fmt::format("during SQL query, process anonymous resident memory {} B is over the {} B process memory limit",
                     resident, limit);
}

Result<void, std::string> check_start(uint64_t limit) {
  // A missing sample lets the statement start, as does a figure exactly at the limit.
  if (auto s = sample(); s && *s > limit) return unexpected(over_process_limit(*s, limit));
  return {};
}

LimitWatch::LimitWatch(uint64_t limit) : limit_(limit) {
  // Without a sampler the watch stays unregistered, exceeded() remains empty and the destructor
  // has nothing to remove.
  if (auto* s = Sampler::get()) {
    s->add(this);
    registered_ = true;
  }
}

LimitWatch::~LimitWatch() {
  if (registered_) Sampler::get()->remove(this);
}

std::optional<uint64_t> LimitWatch::exceeded() const {
  uint64_t v = exceeded_.load();
  if (v == 0) return std::nullopt;
  return v;
}

void LimitWatch::observe(uint64_t s) {
  uint64_t zero = 0;
  // Only the exchange from 0 succeeds, so later samples don't replace the first: with a limit of
  // 100, samples 90, 120, 150 leave 120. A sample above the limit is at least 1, which keeps 0
  // free to mean not exceeded.
  if (s > limit_) exceeded_.compare_exchange_strong(zero, s);
}

void set_sample_source(std::optional<uint64_t> (*source)()) { g_source.store(source); }

}  // namespace korvel::memory::resident
