// Compaction seals: a job writes a seal (its compaction id and a time) into the
// tombstone sidecar of every input before it reads it. While a seal is live, deletes
// wait, other compactions refuse the input and planners leave it out, so the sidecar
// holds the same deletions until the job's output replaces the input. Seals are data,
// written and removed only by conditional puts on the sidecar's etag, and they expire:
// a seal whose age reaches the stale-seal timeout may be taken over.
//
// A job keeps its seals fresh with a heartbeat while it merges, uploads and waits for
// its batch, and the commit fence re-stamps every seal of every job of a batch just
// before the manifest is written: a conditional write on the etag the job last saw,
// which proves that no delete or other compaction took the sidecar over, whatever
// their clocks or timeouts. A job that finds a seal taken over is dropped.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "supertable/optimize/compact/job_records.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::optimize::compact {

using SealTime = wal::SealClock::time_point;

// The pause after failed seal try (or commit attempt) `i`: 10 ms << min(i, 6) with a
// -30..+30 % jitter, at least 1 ms.
std::chrono::milliseconds compaction_backoff(uint32_t i, wal::SealClock::time_point now);

// Seals one input for the job, retrying lost write races up to `attempts` tries (0
// counts as 1). A live foreign seal: TombstoneSealed; a storage failure: SealFailed;
// the last race lost: SealRetriesExhausted.
Result<SealedInput, CompactionError> seal_with_bounded_retry(const wal::WalStore& store, const SuperfileId& id,
                                                             const Uuid& compaction_id, SealTime sealed_at,
                                                             std::chrono::milliseconds stale_timeout,
                                                             uint32_t attempts);

// Re-stamps every seal of the job with `now`, each conditional on the etag the job
// last saw. True when all were renewed; false when one was taken over (recorded in
// `lost`, the job's later inputs left as they were). A write failure other than a lost
// race: SealFailed. A job already found lost stays lost without a write.
Result<bool, CompactionError> restamp_job(const wal::WalStore& store, JobSeals& job, SealTime now);

// Writes each input back without a seal, conditional on its etag, at most 8 at a time;
// a sidecar changed meanwhile is left to its new owner. Failures only warn.
void unseal_all(const wal::WalStore& store, std::vector<SealedInput> inputs);
// unseal_all over the inputs of every given job.
void unseal_jobs(const wal::WalStore& store, const std::vector<JobSealsPtr>& jobs);

// The commit fence of a batch: re-stamps every seal of every job (see the header
// comment). A seal taken over: SealChanged naming the lost job's first input; any
// other failure: ManifestEncode with the compaction error's text.
class SealFence final : public writer::CommitFence {
 public:
  SealFence(const wal::WalStore& store, std::vector<JobSealsPtr> jobs) : store_(store), jobs_(std::move(jobs)) {}
  Result<void, error::CommitError> check() const override;

 private:
  const wal::WalStore& store_;
  std::vector<JobSealsPtr> jobs_;
};

// Keeps the seals of registered jobs fresh: a background thread re-stamps each job
// whose seal time is at least `period` old (a quarter of the stale-seal timeout), so a
// large merge, a slow upload or a long wait for a batch never lets its seals go stale.
// A job whose seal is found taken over is marked lost and left alone. Stops (joining
// its thread) when destroyed.
class SealHeartbeat {
 public:
  SealHeartbeat(std::shared_ptr<storage::StorageProvider> storage, std::chrono::milliseconds period);
  ~SealHeartbeat();
  SealHeartbeat(const SealHeartbeat&) = delete;
  SealHeartbeat& operator=(const SealHeartbeat&) = delete;

  void add(const JobSealsPtr& job);
  void remove(const JobSealsPtr& job);
  std::chrono::milliseconds period() const { return period_; }

 private:
  void run();
  wal::WalStore store_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<JobSeals>> jobs_;  // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
  std::thread thread_;
};

// The heartbeat period for a configured stale-seal timeout: a quarter of it, at least
// 10 ms.
std::chrono::milliseconds heartbeat_period(std::chrono::milliseconds configured_timeout);

}  // namespace korvel::supertable::optimize::compact
