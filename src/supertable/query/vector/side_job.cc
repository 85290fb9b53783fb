#include "supertable/query/vector/side_job.h"

#include <sched.h>

#include <atomic>
#include <memory>

#include "runtime_bridge.h"
#include "supertable/query/fanout/drivers.h"
#include "utils/cpu_relax.h"

namespace korvel::supertable::query::vector {

namespace {
// Who runs `other`: nobody yet, the helper, or the caller.
enum : int { kOpen = 0, kHelper = 1, kCaller = 2 };

struct SideState {
  std::atomic<int> owner{kOpen};
  std::atomic<bool> done{false};
};

}  // namespace

void run_side_by_side(bool helper, const std::function<void()>& mine, const std::function<void()>& other) {
  if (!helper || fanout::detail::inline_on_pool()) {
    mine();
    other();
    return;
  }
  auto state = std::make_shared<SideState>();
  // The helper touches `other` only once it owns it, and the caller then waits for it,
  // so a helper that starts after the caller took the part never sees a dead reference.
  fanout::HelperStandby standby = fanout::HelperStandby::start();
  standby.run_or_submit(runtime_bridge::carry_span([state, &other] {
    int open = kOpen;
    if (!state->owner.compare_exchange_strong(open, kHelper, std::memory_order_acq_rel)) return;
    other();
    state->done.store(true, std::memory_order_release);
  }));
  mine();
  int open = kOpen;
  if (state->owner.compare_exchange_strong(open, kCaller, std::memory_order_acq_rel)) {
    other();
    return;
  }
  // The helper's part is short (tens of microseconds): spin, yielding after a while.
  for (uint32_t i = 0; !state->done.load(std::memory_order_acquire); ++i) {
    if (i > 2048) sched_yield();
    else utils::cpu_relax();
  }
}

}  // namespace korvel::supertable::query::vector
