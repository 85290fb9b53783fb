#include "supertable/query/fanout/drivers.h"

#include "runtime_bridge_fan_out.h"
#include "utils/log.h"

namespace korvel::supertable::query::fanout::detail {

namespace {
constexpr std::string_view kTarget = "korvel::supertable::query::dispatch";
}

bool inline_on_pool() { return runtime_bridge::current_pool() != nullptr; }

void trace_wave(size_t units) {
  if (!log::enabled(log::Level::Trace, kTarget)) return;
  log::trace(kTarget, "fanning query out across superfiles", {{"units", std::to_string(units)}});
}

void trace_ordered(size_t units, size_t window) {
  if (!log::enabled(log::Level::Trace, kTarget)) return;
  log::trace(kTarget, "fanning query out across superfiles in ceiling order",
             {{"units", std::to_string(units)}, {"window", std::to_string(window)}});
}

std::vector<EntryPtr> entries_of_units(size_t n, const std::function<const EntryPtr&(size_t)>& at) {
  std::vector<EntryPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(at(i));
  return out;
}

Result<void, QueryError> bounded_wave(const FanoutContext& ctx, size_t n,
                                      const std::function<Result<void, QueryError>(size_t)>& task) {
  // A unit that has not started when another failed is skipped; the context's stop flag
  // lets long works notice the failure too.
  auto guarded = [&](size_t i) -> Result<void, QueryError> {
    if (ctx.stop_requested()) return {};
    auto r = task(i);
    if (!r) ctx.cancel();
    return r;
  };
  if (inline_on_pool()) {
    for (size_t i = 0; i < n; ++i) KORVEL_TRY(guarded(i));
    return {};
  }
  return runtime_bridge::caller_fan_out<QueryError>(n, ctx.max_in_flight(), guarded,
                                                    [](std::string_view what) { return task_join_error(what); });
}

}  // namespace korvel::supertable::query::fanout::detail
