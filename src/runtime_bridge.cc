#include "runtime_bridge.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include "utils/log.h"

namespace korvel::runtime_bridge {
namespace {

constexpr std::string_view kTarget = "korvel::runtime_bridge";

thread_local std::string t_thread_name;
// Stack of the CPU pools whose arenas the thread is inside (innermost last).
thread_local std::vector<const CpuPool*> t_pools;
// The library and OS names the thread had before entering each of those arenas: a host
// thread the library never named must get its OS name back too, or a debugger shows it
// as a pool thread long after it left the pool.
struct SavedName {
  std::string name;
  std::string os_name;
};
thread_local std::vector<SavedName> t_saved_names;

void set_os_thread_name(const std::string& name) {
  t_thread_name = name;
  if (name.empty()) return;
  std::string cut = name.substr(0, 15);  // Linux keeps 15 bytes
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::optional<size_t> cgroup_cpu_quota() {
  std::ifstream f("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (!(f >> quota >> period) || quota == "max") return std::nullopt;
  try {
    double q = std::stod(quota), p = std::stod(period);
    if (q <= 0 || p <= 0) return std::nullopt;
    return static_cast<size_t>(std::ceil(q / p));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    n = static_cast<size_t>(CPU_COUNT(&set));
  } else {
    n = std::thread::hardware_concurrency();
  }
  if (n == 0) return std::nullopt;
  if (auto q = cgroup_cpu_quota(); q && *q < n) n = std::max<size_t>(1, *q);
  return n;
}

const std::string& current_thread_name() { return t_thread_name; }
void set_current_thread_name(const std::string& name) { set_os_thread_name(name); }

namespace detail {
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
    return "task failed with an unknown exception";
  }
}
}  // namespace detail

// ---------------------------------------------------------------- IoRuntime

IoRuntime::IoRuntime(std::string name, size_t core, size_t cap, size_t stack_bytes,
                     unsigned idle_retire_ms)
    : name_(std::move(name)),
      core_(std::max<size_t>(1, core)),
      cap_(std::max(cap, std::max<size_t>(1, core))),
      stack_bytes_(stack_bytes),
      idle_retire_ms_(idle_retire_ms) {
  std::lock_guard l(mu_);
  for (size_t i = 0; i < core_; ++i) start_thread_locked(true);
}

IoRuntime::~IoRuntime() {
  std::unique_lock l(mu_);
  stopping_ = true;
  cv_.notify_all();
  exit_cv_.wait(l, [&] { return threads_ == 0; });
}

size_t IoRuntime::live_threads() const {
  std::lock_guard l(mu_);
  return threads_;
}

namespace {
struct ThreadStart {
  IoRuntime* rt;
  bool core;
  void (IoRuntime::*loop)(bool);
};
}  // namespace

bool IoRuntime::start_thread_locked(bool core) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct Arg {
    IoRuntime* rt;
    bool core;
  };
  auto* arg = new Arg{this, core};
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        std::unique_ptr<Arg> a(static_cast<Arg*>(p));
        a->rt->worker_loop(a->core);
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    log::error(kTarget, "could not start a runtime thread", {{"runtime", name_}, {"errno", std::to_string(rc)}});
    return false;
  }
  ++threads_;
  return true;
}

void IoRuntime::submit(std::function<void()> job) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(job));
  send_thread_locked();
}

// One thread on its way to the queue is enough: whoever takes a job sends the next
// thread while jobs remain, so every queued job reaches a thread even when all running
// tasks block on jobs queued after theirs, yet short jobs that a running thread takes
// anyway do not wake a thread each. A wake is a counted token, not just a signal: an
// idle thread still counted as idle after being woken is not woken twice.
void IoRuntime::send_thread_locked() {
  if (queue_.empty() || wakes_ + starting_ > 0) return;
  if (idle_ > wakes_) {
    ++wakes_;
    cv_.notify_one();
  } else if (threads_ < cap_ && start_thread_locked(false)) {
    ++starting_;
  }
}

void IoRuntime::worker_loop(bool core) {
  set_os_thread_name(name_);
  std::unique_lock l(mu_);
  if (!core) --starting_;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const auto woken = [&] { return wakes_ > 0 || stopping_; };
      bool timed_out = false;
      if (core) cv_.wait(l, woken);
      else timed_out = !cv_.wait_for(l, std::chrono::milliseconds(idle_retire_ms_), woken);
      --idle_;
      if (timed_out) break;
      if (wakes_ > 0) --wakes_;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    send_thread_locked();
    l.unlock();
    try {
      job();
    } catch (...) {
      log::error(kTarget, "a runtime task failed", {{"error", detail::describe_current_exception()}});
    }
    l.lock();
  }
  --threads_;
  exit_cv_.notify_all();
}

IoRuntime& shared_io_runtime() {
  // Leaked on purpose: the runtime lives until the process exits, and its threads must
  // not be joined from static destructors.
  static IoRuntime* rt = [] {
    size_t n = available_parallelism().value_or(4);
    return new IoRuntime("korvel-io", n, std::max<size_t>(512, n * 64));
  }();
  return *rt;
}

// ---------------------------------------------------------------- CpuPool

namespace {
// Names the threads that enter a pool's arena and records which pool they are in; the
// previous name comes back when a thread leaves (a host thread that calls execute()
// keeps its own name afterwards).
class PoolObserver : public tbb::task_scheduler_observer {
 public:
  PoolObserver(tbb::task_arena& arena, const CpuPool* owner)
      : tbb::task_scheduler_observer(arena), owner_(owner) {
    observe(true);
  }
  ~PoolObserver() override { observe(false); }

  void on_scheduler_entry(bool) override {
    t_pools.push_back(owner_);
    char os_name[16] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
    t_saved_names.push_back({t_thread_name, os_name});
    const std::string& f = owner_->name_fmt();
    if (f.find("{}") != std::string::npos) {
      int idx = tbb::this_task_arena::current_thread_index();
      set_os_thread_name(fmt::format(fmt::runtime(f), idx < 0 ? 0 : idx));
    } else {
      set_os_thread_name(f);
    }
  }
  void on_scheduler_exit(bool) override {
    if (!t_pools.empty()) t_pools.pop_back();
    if (!t_saved_names.empty()) {
      SavedName prev = std::move(t_saved_names.back());
      t_saved_names.pop_back();
      t_thread_name = std::move(prev.name);
      pthread_setname_np(pthread_self(), prev.os_name.c_str());
    }
  }

 private:
  const CpuPool* owner_;
};
}  // namespace

struct CpuPool::Impl {
  Impl(const CpuPool* owner, size_t threads)
      : arena(static_cast<int>(threads), /*reserved_for_masters=*/0) {
    arena.initialize();
    observer = std::make_unique<PoolObserver>(arena, owner);
  }
  ~Impl() { observer.reset(); }
  tbb::task_arena arena;
  std::unique_ptr<PoolObserver> observer;
};

namespace {
// Lets every pool have its full width at once, instead of sharing the default budget of
// one thread per core between the reader, writer and maintenance arenas.
void widen_global_parallelism(size_t extra) {
  static std::mutex mu;
  static size_t total = 0;
  static std::unique_ptr<tbb::global_control> ctl;
  std::lock_guard l(mu);
  total += extra;
  size_t want = std::max<size_t>(total + 1, std::thread::hardware_concurrency());
  ctl = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, want);
}
}  // namespace

CpuPool::CpuPool(std::string name_fmt, size_t threads)
    : name_fmt_(std::move(name_fmt)), threads_(std::max<size_t>(1, threads)) {
  widen_global_parallelism(threads_);
  impl_ = std::make_unique<Impl>(this, threads_);
}

CpuPool::~CpuPool() = default;

bool CpuPool::on_pool() const {
  for (const CpuPool* p : t_pools)
    if (p == this) return true;
  return false;
}

void CpuPool::enqueue(std::function<void()> job) {
  impl_->arena.enqueue([job = std::move(job)] {
    try {
      job();
    } catch (...) {
      log::error(kTarget, "a pool job failed", {{"error", detail::describe_current_exception()}});
    }
  });
}

void CpuPool::execute(const std::function<void()>& f) { impl_->arena.execute(f); }

CpuPool* current_pool() {
  return t_pools.empty() ? nullptr : const_cast<CpuPool*>(t_pools.back());
}

CpuPool& default_pool() {
  static CpuPool* p = new CpuPool("korvel-cpu-{}", available_parallelism().value_or(1));
  return *p;
}

void spawn_on(CpuPool* pool, std::function<void()> job) {
  CpuPool& p = pool ? *pool : current_pool() ? *current_pool() : default_pool();
  p.enqueue(carry_span(std::move(job)));
}

}  // namespace korvel::runtime_bridge
