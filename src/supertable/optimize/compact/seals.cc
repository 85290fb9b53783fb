/*
 * Writes, renews and removes seals by putting back whole sidecars on condition of the etag last
 * seen. seal_with_bounded_retry yields a SealedInput with the deletions and the current etag;
 * later steps rebuild the sidecar from these without reading it again, and each renewal stores the
 * new etag for the next one. The heartbeat thread and the commit fence both renew through
 * restamp_job, which the job's mutex serialises. unseal_jobs empties a job's inputs, after which
 * neither has anything left to write for it.
 */
#include "supertable/optimize/compact/seals.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime_bridge.h"
#include "supertable/wal/tombstones_admin.h"
#include "utils/log.h"
#include "supertable/optimize/compact/log_target.h"

namespace korvel::supertable::optimize::compact {

namespace {
namespace admin = wal::tombstones_admin;
using admin::TombstonesAdminError;
using wal::TombstonesSidecar;
constexpr size_t kUnsealInFlight = 8;

struct Sealed {
  TombstonesSidecar sidecar;
  std::string etag;
};

// One try: reads the sidecar and, unless this job or a live foreign seal holds it,
// writes it back sealed with `sealed_at`.
Result<Sealed, TombstonesAdminError> seal_once(const wal::WalStore& store, const SuperfileId& id,
                                               const Uuid& compaction_id, SealTime sealed_at,
                                               std::chrono::milliseconds stale_timeout) {
  auto read = store.get_tombstones(id);
  if (!read) return unexpected(TombstonesAdminError::wal(std::move(read).error()));
  TombstonesSidecar next;
  std::optional<std::string> expected;
  if (*read) {
    auto& [sidecar, etag] = **read;
    // Already sealed by this compaction: the present etag is returned and nothing is written, so a
    // repeated call keeps the earlier seal time.
    if (sidecar.seal && sidecar.seal->compaction_id == compaction_id) return Sealed{std::move(sidecar), etag};
    if (sidecar.seal) {
      // A seal stamped later than sealed_at, as by another clock, counts as age 0 instead of
      // negative. With a 120 s timeout a seal of 119 s is refused and one of 120 s is taken over.
      const auto age = std::max(sealed_at - sidecar.seal->sealed_at, wal::SealClock::duration::zero());
      if (age < stale_timeout) return unexpected(TombstonesAdminError::already_sealed(id, sidecar.seal->compaction_id));
    }
    // The deletions must travel with the new seal: the put replaces the whole sidecar, and deleted
    // rows would otherwise come back.
    next.deleted = std::move(sidecar.deleted);
    expected = etag;
  }
  next.seal = wal::SealRecord{compaction_id, sealed_at};
  auto written = admin::put_sidecar(store, id, next, expected ? std::optional<std::string_view>(*expected) : std::nullopt);
  if (!written) return unexpected(std::move(written).error());
  return Sealed{std::move(next), std::move(*written)};
}

// Writes the remembered deletions back without a read. This works only because the put demands the
// etag last seen: had a delete changed the sidecar, the put would fail instead of overwriting it.
Result<std::string, TombstonesAdminError> refresh_seal(const wal::WalStore& store, const SealedInput& input,
                                                       const Uuid& compaction_id, SealTime now) {
  TombstonesSidecar sidecar;
  sidecar.deleted = input.tombstones;
  sidecar.seal = wal::SealRecord{compaction_id, now};
  return admin::put_sidecar(store, input.superfile_id, sidecar, input.etag);
}

// Back without a seal; a lost condition means the sidecar has a new owner: success.
Result<void, TombstonesAdminError> unseal(const wal::WalStore& store, const SealedInput& input) {
  TombstonesSidecar sidecar;
  sidecar.deleted = input.tombstones;
  auto r = admin::put_sidecar(store, input.superfile_id, sidecar, input.etag);
  if (!r && r.error().kind() != TombstonesAdminError::Kind::CasRaceLost) return unexpected(std::move(r).error());
  return {};
}

// Serves as the task group's error type; the tasks in unseal_all log their failures and never
// return one.
struct UnsealFailure {
  std::string text;
  static UnsealFailure invariant(std::string_view m) { return {std::string(m)}; }
};

}  // namespace

std::chrono::milliseconds compaction_backoff(uint32_t i, wal::SealClock::time_point now) {
  // Doubles from 10 ms and stays at 640 ms from i = 6 on.
  const int64_t base = int64_t{10} << std::min<uint32_t>(i, 6);
  int64_t jitter = -30;
  const auto since = now.time_since_epoch();
  // The jitter comes from the clock's nanoseconds: i = 0 at 75 ns gives 75 % 61 - 30 = -16, so 10
  // + -160 / 100 = 9 ms. A time before the epoch, whose remainder could be negative, keeps the
  // fixed -30 and gives 7 ms.
  if (since.count() >= 0) jitter = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000 % 61 - 30;
  return std::chrono::milliseconds(std::max<int64_t>(1, base + base * jitter / 100));
}

Result<SealedInput, CompactionError> seal_with_bounded_retry(const wal::WalStore& store, const SuperfileId& id,
                                                             const Uuid& compaction_id, SealTime sealed_at,
                                                             std::chrono::milliseconds stale_timeout,
                                                             uint32_t attempts) {
  attempts = std::max<uint32_t>(attempts, 1);
  for (uint32_t i = 0;; ++i) {
    // Each try reads the sidecar afresh, so after a lost race it sees the winner's deletions or
    // seal.
    auto r = seal_once(store, id, compaction_id, sealed_at, stale_timeout);
    if (r) return SealedInput{id, std::move(r->sidecar.deleted), std::move(r->etag)};
    const auto& e = r.error();
    switch (e.kind()) {
      case TombstonesAdminError::Kind::AlreadySealed:
        return unexpected(CompactionError::tombstone_sealed(id.to_string(), e.compaction_id().to_string()));
      case TombstonesAdminError::Kind::Wal:
        return unexpected(CompactionError::make(CompactionError::Kind::SealFailed, e.wal_error()->to_string()));
      case TombstonesAdminError::Kind::CasRaceLost:
        // Tested before the sleep, so the last loss returns at once: attempts = 3 tries at i = 0,
        // 1 and 2 and pauses twice, for about 10 and 20 ms.
        if (i + 1 >= attempts)
          return unexpected(CompactionError::make(CompactionError::Kind::SealRetriesExhausted, id.to_string()));
        std::this_thread::sleep_for(compaction_backoff(i, wal::SealClock::now()));
        break;
    }
  }
}

Result<bool, CompactionError> restamp_job(const wal::WalStore& store, JobSeals& job, SealTime now) {
  // Held across the writes. If heartbeat and fence renewed one job side by side, the slower would
  // present an outdated etag and take the job's own renewal for a takeover.
  std::lock_guard l(job.mu);
  if (job.lost) return false;
  for (auto& input : job.inputs) {
    auto r = refresh_seal(store, input, job.compaction_id, now);
    if (r) {
      // Stored input by input, so if a later one fails, those already renewed keep the etag their
      // next write needs.
      input.etag = std::move(*r);
      continue;
    }
    if (r.error().kind() == TombstonesAdminError::Kind::CasRaceLost) {
      job.lost = input.superfile_id;
      log::warn(kTarget, "compact: dropping the job",
                {{"error", CompactionError::make(CompactionError::Kind::TombstoneChanged, input.superfile_id.to_string())
                               .to_string()}});
      return false;
    }
    // The job is not marked lost and sealed_at keeps its old value, so the heartbeat still finds
    // it due and tries again.
    return unexpected(CompactionError::make(CompactionError::Kind::SealFailed, r.error().to_string()));
  }
  job.sealed_at = now;
  return true;
}

void unseal_all(const wal::WalStore& store, std::vector<SealedInput> inputs) {
  if (inputs.empty()) return;
  // The tasks refer to store and to elements of inputs, so the join below must come before either
  // goes away.
  runtime_bridge::TaskGroup<UnsealFailure> group(kUnsealInFlight);
  for (auto& input : inputs) {
    group.spawn([&store, &input](std::stop_token) -> Result<void, UnsealFailure> {
      if (auto r = unseal(store, input); !r)
        log::warn(kTarget, "compact: failed to unseal after aborting",
                  {{"superfile_id", input.superfile_id.to_string()}, {"error", r.error().to_string()}});
      return {};
    });
  }
  (void)group.join();
}

void unseal_jobs(const wal::WalStore& store, const std::vector<JobSealsPtr>& jobs) {
  std::vector<SealedInput> all;
  for (const auto& j : jobs) {
    if (!j) continue;
    // Waits out a renewal in progress, so the etags taken are the latest. Clearing the inputs
    // makes the heartbeat pass the job over and a second call find nothing; the storage writes
    // follow once the lock is released.
    std::lock_guard l(j->mu);
    for (auto& in : j->inputs) all.push_back(std::move(in));
    j->inputs.clear();
  }
  unseal_all(store, std::move(all));
}

Result<void, error::CommitError> SealFence::check() const {
  const auto now = wal::SealClock::now();
  std::optional<SuperfileId> first_lost;
  for (const auto& job : jobs_) {
    // A lost job does not end the loop, so the remaining jobs are renewed as well; a write failure
    // returns at once.
    auto r = restamp_job(store_, *job, now);
    if (!r) return unexpected(error::CommitError::make(error::CommitError::Kind::ManifestEncode, r.error().to_string()));
    if (!*r && !first_lost) {
      std::lock_guard l(job->mu);
      // Identifies the job, not the input that was taken: with inputs A and B and B lost, the
      // error carries A. A job already emptied falls back to the id in lost.
      first_lost = job->inputs.empty() ? job->lost.value_or(SuperfileId{}) : job->inputs.front().superfile_id;
    }
  }
  if (first_lost) return unexpected(error::CommitError::make(error::CommitError::Kind::SealChanged, first_lost->to_string()));
  return {};
}

// For example, 120 s gives 30 s, while 20 ms gives 5 ms and is raised to 10 ms.
std::chrono::milliseconds heartbeat_period(std::chrono::milliseconds configured_timeout) {
  return std::max(std::chrono::milliseconds(10), configured_timeout / 4);
}

// The thread starts during construction and uses the mutex, condition variable, list and flag
// straight away, so thread_ has to remain the last member declared.
SealHeartbeat::SealHeartbeat(std::shared_ptr<storage::StorageProvider> storage, std::chrono::milliseconds period)
    : store_(std::move(storage)), period_(period), thread_([this] { run(); }) {}

SealHeartbeat::~SealHeartbeat() {
  {
    std::lock_guard l(mu_);
    // Set under the mutex; otherwise run() could test the flag, miss the notify and sleep on until
    // its timeout.
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SealHeartbeat::add(const JobSealsPtr& job) {
  std::lock_guard l(mu_);
  // Held as a weak_ptr, so registration does not keep a job alive.
  jobs_.push_back(job);
}

void SealHeartbeat::remove(const JobSealsPtr& job) {
  std::lock_guard l(mu_);
  std::erase_if(jobs_, [&](const std::weak_ptr<JobSeals>& w) { return w.expired() || w.lock() == job; });
}

void SealHeartbeat::run() {
  runtime_bridge::set_current_thread_name("korvel-seal-heartbeat");
  std::unique_lock l(mu_);
  while (!stopping_) {
    // Waking twice per period limits how late a renewal starts: with a 30 s period a seal is
    // normally picked up between 30 and about 45 s old, well inside a 120 s timeout.
    cv_.wait_for(l, period_ / 2, [&] { return stopping_; });
    if (stopping_) break;
    std::erase_if(jobs_, [](const std::weak_ptr<JobSeals>& w) { return w.expired(); });
    std::vector<JobSealsPtr> due;
    const auto now = wal::SealClock::now();
    for (const auto& w : jobs_)
      if (auto j = w.lock()) {
        // The lock order is mu_, then the job's mutex, so code holding a job's mutex must not call
        // add or remove.
        std::lock_guard jl(j->mu);
        const auto age = now - j->sealed_at;
        // A negative age means the clock went back; such a job is due at once, so its stamp
        // follows the clock again.
        if (!j->lost && !j->inputs.empty() && (age < wal::SealClock::duration::zero() || age >= period_))
          due.push_back(std::move(j));
      }
    // Released for the storage writes, so add and remove need not wait for them; the shared_ptrs
    // in due keep the jobs alive meanwhile.
    l.unlock();
    // The time is read anew for each job, since the renewals before it may have taken long.
    for (const auto& j : due)
      if (auto r = restamp_job(store_, *j, wal::SealClock::now()); !r)
        log::warn(kTarget, "compact: seal heartbeat could not re-stamp a job; the commit fence will try again",
                  {{"error", r.error().to_string()}});
    l.lock();
  }
}

}  // namespace korvel::supertable::optimize::compact
