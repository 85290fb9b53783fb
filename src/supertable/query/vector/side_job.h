// Two independent parts of one query's work run at once: the caller runs its own part
// while an awake korvel-io helper takes the other, and the caller takes the other part
// itself when no helper has started it by then, so a helper that is still waking up
// costs the query nothing. Blocking: returns when both parts are done.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>

namespace korvel::supertable::query::vector {

class HelperSession;

// Runs `mine` on the calling thread and `other` beside it when `helper` is set (else both
// on the calling thread, `mine` first). Neither may throw. With `session`, its helper
// takes `other`.
void run_side_by_side(bool helper, const std::function<void()>& mine, const std::function<void()>& other,
                      HelperSession* session = nullptr);

// Runs task(i) for every i in [0, n): the calling thread and, when `helper` is set, an
// awake korvel-io helper each take the next unstarted index. A helper that arrives once
// every index is taken returns untouched, so the caller waits only for a task the helper
// is running. After a task returns false no further index is started. False when a task
// did. `task` may not throw. With `session`, its helper is the one.
bool run_shared(size_t n, bool helper, const std::function<bool(size_t)>& task, HelperSession* session = nullptr);

// One awake korvel-io helper kept for a run of hand-offs of one query (its probes one
// after another), so that each hand-off reaches a helper already spinning instead of
// claiming one afresh while the last one is still on its way back to the slot. A job
// posted while an earlier one is still unstarted replaces it: hand-off jobs are closed to
// the helper once their caller is done with them, so the earlier one would do nothing.
// A helper left without a job for a while leaves; later posts then go through
// HelperStandby as usual. close() (or the destructor) lets the helper go.
class HelperSession {
 public:
  // None when `enabled` is false or on a CPU pool thread.
  static std::shared_ptr<HelperSession> start(bool enabled);
  HelperSession(const HelperSession&) = delete;
  HelperSession& operator=(const HelperSession&) = delete;
  ~HelperSession();

  void post(std::function<void()> job);
  void close();

  struct State;  // shared with the helper (side_job.cc)

 private:
  HelperSession() = default;
  std::shared_ptr<State> state_;
};

}  // namespace korvel::supertable::query::vector
