// Parallel builds of a commit's shards on the writer pool. The fan-out knows nothing of
// superfiles: the caller supplies the per-shard work, which must be callable from
// several pool threads at once and must not rely on the caller's thread-local state
// (statistics travel through the collector argument).
//
// Results come back in shard order whatever the completion order. The first failure
// recorded wins: shards not yet started are skipped, running ones finish, and every
// result produced is released before the error is returned.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "runtime_metrics/op_stats.h"
#include "supertable/table_error.h"
#include "utils/result.h"

namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::supertable::build {

using error::BuildError;

// Runs task(i) for every i in [0, n) as a data-parallel map inside `pool` (in place
// when the caller already runs on it), timing each task into `collector` when
// statistics are collected. An empty range returns at once without entering the pool.
Result<void, BuildError> fanout_indices_metered(runtime_bridge::CpuPool& pool,
                                                const runtime_metrics::op_stats::CollectorRef& collector, size_t n,
                                                const std::function<Result<void, BuildError>(size_t)>& task);

// One result per shard, in shard order, or the first failure.
template <class Shard, class Build>
auto fanout_shards_metered(runtime_bridge::CpuPool& pool, runtime_metrics::op_stats::CollectorRef collector,
                           std::span<const Shard> shards, const Build& build)
    -> Result<std::vector<typename std::invoke_result_t<const Build&, const Shard&>::value_type>, BuildError> {
  using R = typename std::invoke_result_t<const Build&, const Shard&>::value_type;
  std::vector<std::optional<R>> slots(shards.size());
  auto done = fanout_indices_metered(pool, collector, shards.size(), [&](size_t i) -> Result<void, BuildError> {
    auto r = build(shards[i]);
    if (!r) return unexpected(std::move(r).error());
    slots[i].emplace(std::move(*r));
    return {};
  });
  if (!done) return unexpected(std::move(done).error());
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace korvel::supertable::build
