// Two-way fork-join on the data-parallel CPU pool of the calling thread (the default
// pool when the caller runs on none). The calling thread runs one half and, when no idle
// worker took it, the other as well; both halves are done when `fork_join` returns.
//
// The halves must not throw: each reports its outcome through state it owns. Should one
// throw anyway, the exception is caught, the other half still completes, and the
// description of the first exception is returned so the caller can fail the build.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace korvel::superfile::builder {

// Runs `a` and `b` so that they may run at the same time; nullopt when neither threw.
std::optional<std::string> fork_join(const std::function<void()>& a, const std::function<void()>& b);

// Runs fn(0) .. fn(n - 1) on the same pool, as many at once as it has idle threads (the
// caller takes part); all are done when it returns. The same rule for exceptions.
std::optional<std::string> parallel_each(size_t n, const std::function<void(size_t)>& fn);

// How many threads the pool of fork_join and parallel_each has for the calling thread.
size_t pool_threads();

}  // namespace korvel::superfile::builder
