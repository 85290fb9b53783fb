#include "superfile/builder/fork_join.h"

#include <tbb/parallel_invoke.h>

#include <exception>
#include <mutex>

#include "runtime_bridge.h"

namespace korvel::superfile::builder {

namespace {
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

std::optional<std::string> fork_join(const std::function<void()>& a, const std::function<void()>& b) {
  std::mutex mu;
  std::exception_ptr first;
  auto guarded = [&](const std::function<void()>& f) {
    return [&f, &mu, &first] {
      try {
        f();
      } catch (...) {
        std::lock_guard l(mu);
        if (!first) first = std::current_exception();
      }
    };
  };
  auto ga = guarded(a);
  auto gb = guarded(b);
  runtime_bridge::CpuPool* pool = runtime_bridge::current_pool();
  runtime_bridge::CpuPool& p = pool ? *pool : runtime_bridge::default_pool();
  try {
    p.execute([&] { tbb::parallel_invoke(ga, gb); });
  } catch (...) {
    std::lock_guard l(mu);
    if (!first) first = std::current_exception();
  }
  if (first) return describe(first);
  return std::nullopt;
}

}  // namespace korvel::superfile::builder
