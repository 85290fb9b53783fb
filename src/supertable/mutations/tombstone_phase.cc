#include "supertable/mutations/tombstone_phase.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "supertable/mutations/hidden_record.h"
#include "supertable/mutations/stamp_commit.h"
#include "supertable/mutations/target_resolution.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/lease.h"
#include "supertable/writer/commit_loop.h"
#include "utils/log.h"

namespace korvel::supertable::mutations {

namespace {
constexpr std::string_view kTarget = "korvel::supertable::mutations";
constexpr uint32_t kSidecarAttempts = 10;

using manifest::SuperfileId;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using wal::state_doc::OpKind;
using wal::state_doc::TombstoneOutcome;
using wal::state_doc::WalState;
using Pending = std::vector<std::pair<size_t, __int128>>;

milliseconds sealed_backoff(uint32_t counter) { return milliseconds(uint64_t{100} << std::min<uint32_t>(counter - 1, 8)); }

// One run of the phase over one document.
class Run {
 public:
  Run(std::shared_ptr<table::SupertableInner> handle, const wal::WalStore& store, WalStateDoc doc, std::string etag)
      : handle_(std::move(handle)), store_(store), doc_(std::move(doc)), etag_(std::move(etag)),
        lease_len_(wal::lease::lease_length(doc_)),
        stale_after_(milliseconds(handle_->options()->stale_seal_timeout_ms)),
        limit_(std::max<uint32_t>(1, handle_->options()->max_sealed_retries)) {}

  Result<TombstoneOutcomes, TombstonePhaseError> run() {
    if (!handle_->options()->storage) return unexpected(TombstonePhaseError::no_storage());
    Pending pending;
    for (size_t i = 0; i < doc_.tombstone_progress.size(); ++i)
      if (doc_.tombstone_progress[i].outcome == TombstoneOutcome::Pending)
        pending.emplace_back(i, doc_.tombstone_progress[i].target_id.value);
    log::debug(kTarget, fmt::format("tombstoning {} of {} targets", pending.size(), doc_.tombstone_progress.size()));
    warn_if_budget_cannot_outlast_seal(limit_, stale_after_);
    KORVEL_TRY(passes(std::move(pending)));
    KORVEL_TRY(settle_where_listed());
    return finish();
  }

 private:
  Result<void, TombstonePhaseError> write_doc(bool extend) {
    if (extend && lease_len_ && doc_.lease) doc_.lease->expires_at = wal::state_doc::utc_now() + *lease_len_;
    auto written = store_.update_with_etag(doc_.wal_id, doc_, etag_);
    if (!written) return unexpected(TombstonePhaseError::wal_store(std::move(written).error()));
    etag_ = std::move(*written);
    return {};
  }

  Result<void, TombstonePhaseError> renew_if_due() {
    if (!lease_len_ || !doc_.lease) return {};
    if (!wal::lease::renewal_due(doc_, *lease_len_, wal::state_doc::utc_now())) return {};
    return write_doc(true);
  }

  // Sleeps `total` in slices of at most a third of the lease, keeping the lease alive.
  Result<void, TombstonePhaseError> sleep_renewing(milliseconds total) {
    const auto end = std::chrono::steady_clock::now() + total;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      nanoseconds slice = end - now;
      if (lease_len_ && *lease_len_ > nanoseconds(0)) slice = std::min(slice, *lease_len_ / 3);
      std::this_thread::sleep_for(slice);
      KORVEL_TRY(renew_if_due());
    }
    return {};
  }

  Result<void, TombstonePhaseError> refresh() {
    auto r = writer::refresh_inner_state(*handle_);
    if (!r) return unexpected(TombstonePhaseError::id_scan("<refresh>", r.error().to_string()));
    return {};
  }

  Result<std::set<SuperfileId>, TombstonePhaseError> latest_listed() {
    KORVEL_TRY(refresh());
    return listed_superfile_ids(*handle_->current());
  }

  // A stale seal may be taken over only while the latest manifest lists its superfile:
  // once a compaction has committed, the rows live elsewhere and a new pass finds them.
  bool still_listed(const SuperfileId& sf) {
    auto listed = latest_listed();
    return listed && listed->contains(sf);
  }

  Result<void, TombstonePhaseError> passes(Pending pending) {
    uint32_t counter = 0;
    std::set<SuperfileId> listed;
    if (!pending.empty()) {
      KORVEL_TRY_ASSIGN(listed, latest_listed());
    }
    while (!pending.empty()) {
      KORVEL_TRY(refresh());
      auto snapshot = handle_->current();
      std::vector<__int128> ids;
      for (const auto& [_, id] : pending) ids.push_back(id);
      ResolutionMap resolved;
      KORVEL_TRY_ASSIGN(resolved, resolve_all(*handle_, *snapshot, ids));

      std::map<SuperfileId, std::vector<std::pair<uint32_t, size_t>>> groups;
      std::map<size_t, size_t> copies;
      for (const auto& [pos, id] : pending) {
        auto& entry = doc_.tombstone_progress[pos];
        auto it = resolved.find(id);
        if (it == resolved.end()) {
          // A re-checked target whose superfile left the listing and that no listed
          // superfile holds any more was merged away while deleted: it stays tombstoned.
          if (recheck_.erase(pos) == 0) {
            entry.outcome = TombstoneOutcome::NotFound;
            entry.tombstoned_in_superfile.reset();
          } else {
            entry.outcome = TombstoneOutcome::Tombstoned;
          }
          continue;
        }
        for (const auto& p : it->second) groups[p.superfile].emplace_back(p.row, pos);
        copies[pos] = it->second.size();
      }

      std::set<size_t> deferred;
      std::map<size_t, std::vector<SuperfileId>> applied;
      bool progress = false;
      for (const auto& [sf, members] : groups) {
        std::vector<uint32_t> rows;
        for (const auto& m : members) rows.push_back(m.first);
        SidecarWrite w;
        KORVEL_TRY_ASSIGN(w, cas_tombstone_bits(store_, sf, rows, stale_after_, [&] { return still_listed(sf); }));
        if (w == SidecarWrite::Sealed) {
          for (const auto& m : members) deferred.insert(m.second);
          continue;
        }
        progress = true;
        touched_.insert(sf);
        for (const auto& m : members) applied[m.second].push_back(sf);
        KORVEL_TRY(renew_if_due());
      }
      for (const auto& [pos, sfs] : applied) {
        if (deferred.contains(pos) || sfs.size() != copies[pos]) continue;
        auto& entry = doc_.tombstone_progress[pos];
        entry.outcome = TombstoneOutcome::Tombstoned;
        entry.tombstoned_in_superfile = sfs.front().value;
        recheck_.erase(pos);
      }
      if (deferred.empty()) break;

      Pending next;
      for (size_t pos : deferred) next.emplace_back(pos, doc_.tombstone_progress[pos].target_id.value);
      std::set<SuperfileId> now_listed;
      KORVEL_TRY_ASSIGN(now_listed, latest_listed());
      const bool one_left = std::any_of(listed.begin(), listed.end(), [&](const auto& s) { return !now_listed.contains(s); });
      if (progress || one_left) counter = 0;
      listed = std::move(now_listed);
      if (++counter > limit_) return unexpected(TombstonePhaseError::sealed_past_budget(pending_batch_label(next)));
      KORVEL_TRY(write_doc(false));
      KORVEL_TRY(sleep_renewing(sealed_backoff(counter)));
      pending = std::move(next);
    }
    return {};
  }

  // Every superfile a target was tombstoned in must still be listed when the mutation
  // completes; targets of one that left are resolved again where their rows now live.
  Result<void, TombstonePhaseError> settle_where_listed() {
    const uint32_t rounds = std::max<uint32_t>(1, handle_->options()->commit_attempts);
    for (uint32_t round = 0; round < rounds; ++round) {
      KORVEL_TRY(write_doc(true));
      KORVEL_TRY_ASSIGN(listed_, latest_listed());
      Pending moved;
      for (size_t i = 0; i < doc_.tombstone_progress.size(); ++i) {
        auto& e = doc_.tombstone_progress[i];
        if (e.outcome != TombstoneOutcome::Tombstoned || !e.tombstoned_in_superfile) continue;
        if (listed_.contains(SuperfileId{*e.tombstoned_in_superfile})) continue;
        moved.emplace_back(i, e.target_id.value);
      }
      if (moved.empty()) return {};
      for (const auto& [pos, _] : moved) {
        doc_.tombstone_progress[pos].outcome = TombstoneOutcome::Pending;
        recheck_.insert(pos);
      }
      KORVEL_TRY(passes(std::move(moved)));
    }
    return unexpected(TombstonePhaseError::id_scan("<settle>", "tombstoned superfiles kept leaving the listing"));
  }

  Result<TombstoneOutcomes, TombstonePhaseError> finish() {
    TombstoneOutcomes out;
    std::set<SuperfileId> touched = touched_;
    for (const auto& e : doc_.tombstone_progress) {
      if (e.outcome == TombstoneOutcome::Tombstoned) ++out.n_tombstoned;
      if (e.outcome == TombstoneOutcome::NotFound) ++out.n_not_found;
      if (e.outcome == TombstoneOutcome::Tombstoned && e.tombstoned_in_superfile)
        touched.insert(SuperfileId{*e.tombstoned_in_superfile});
    }
    log::debug(kTarget, fmt::format("tombstone apply settled {} tombstoned, {} not found", out.n_tombstoned, out.n_not_found));
    std::vector<SuperfileId> stamp;
    for (const auto& s : touched)
      if (listed_.contains(s)) stamp.push_back(s);
    if (!stamp.empty()) {
      auto stamped = commit_stamp(handle_, [&](const manifest::ManifestSnapshot& base)
                                               -> Result<std::optional<manifest::ManifestSnapshot>, error::CommitError> {
        return base.with_tombstone_seqs_bumped(stamp);
      });
      if (!stamped) return unexpected(TombstonePhaseError::manifest_stamp(std::move(stamped).error()));
    }
    // Before COMPLETE, so a crash never leaves a finished mutation whose rows vector
    // search over the hidden cells still returns; recovery redoes it (idempotent).
    std::vector<__int128> ids;
    for (const auto& t : doc_.target_ids) ids.push_back(t.value);
    KORVEL_TRY(record_hidden_deleted_ids(*handle_, ids));
    doc_.state = WalState::Complete;
    KORVEL_TRY(write_doc(true));
    out.doc = std::move(doc_);
    out.etag = std::move(etag_);
    return out;
  }

  std::shared_ptr<table::SupertableInner> handle_;
  const wal::WalStore& store_;
  WalStateDoc doc_;
  std::string etag_;
  std::optional<nanoseconds> lease_len_;
  milliseconds stale_after_;
  uint32_t limit_;
  std::set<SuperfileId> touched_;  // sidecars this run wrote
  std::set<size_t> recheck_;       // positions being resolved again after their superfile left
  std::set<SuperfileId> listed_;   // the listing the finish checked against
};

TombstoneOutcomes counts_of(WalStateDoc doc, std::string etag) {
  TombstoneOutcomes out;
  for (const auto& e : doc.tombstone_progress) {
    if (e.outcome == TombstoneOutcome::Tombstoned) ++out.n_tombstoned;
    if (e.outcome == TombstoneOutcome::NotFound) ++out.n_not_found;
  }
  out.doc = std::move(doc);
  out.etag = std::move(etag);
  return out;
}
}  // namespace

Result<TombstoneOutcomes, TombstonePhaseError> run_tombstone_phase(const std::shared_ptr<table::SupertableInner>& handle,
                                                                   const wal::WalStore& store, WalStateDoc doc,
                                                                   std::string etag) {
  if (doc.state == WalState::Complete) return counts_of(std::move(doc), std::move(etag));
  const bool ready = (doc.op_kind == OpKind::Update && doc.state == WalState::Appended) ||
                     (doc.op_kind == OpKind::Delete && doc.state == WalState::Intent);
  if (!ready) return unexpected(TombstonePhaseError::wrong_state(doc.op_kind, doc.state));
  return Run(handle, store, std::move(doc), std::move(etag)).run();
}

Result<SidecarWrite, TombstonePhaseError> cas_tombstone_bits(const wal::WalStore& store, const SuperfileId& superfile,
                                                             std::span<const uint32_t> rows, milliseconds stale_after,
                                                             const std::function<bool()>& may_take_over) {
  for (uint32_t attempt = 0; attempt < kSidecarAttempts; ++attempt) {
    auto read = store.get_tombstones(superfile);
    if (!read) return unexpected(TombstonePhaseError::wal_store(std::move(read).error()));
    wal::TombstonesSidecar next;
    std::optional<std::string> expected;
    if (*read) {
      const auto& current = **read;
      if (current.sidecar.seal) {
        auto age = wal::SealClock::now() - current.sidecar.seal->sealed_at;
        if (age < wal::SealClock::duration::zero()) age = wal::SealClock::duration::zero();
        if (age < stale_after || !may_take_over()) return SidecarWrite::Sealed;
      }
      next.deleted = current.sidecar.deleted;
      expected = current.etag;
    }
    next.deleted.addMany(rows.size(), rows.data());
    next.deleted.runOptimize();
    auto put = store.put_tombstones(superfile, next, expected);
    if (put) return SidecarWrite::Applied;
    if (put.error().kind() != wal::WalStoreError::Kind::CasFailed)
      return unexpected(TombstonePhaseError::wal_store(std::move(put).error()));
  }
  return unexpected(TombstonePhaseError::cas_exhausted(superfile, kSidecarAttempts));
}

std::string pending_batch_label(std::span<const std::pair<size_t, __int128>> batch) {
  std::vector<__int128> ids;
  for (const auto& [_, id] : batch) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return id_window_label(ids);
}

uint64_t sealed_retry_budget_ms(uint32_t limit) {
  uint64_t total = 0;
  for (uint32_t k = 0; k < limit; ++k) total += uint64_t{100} << std::min<uint32_t>(k, 8);
  return total;
}

void warn_if_budget_cannot_outlast_seal(uint32_t limit, milliseconds threshold) {
  static std::atomic<bool> warned{false};
  const uint64_t budget = sealed_retry_budget_ms(limit);
  const uint64_t timeout = static_cast<uint64_t>(std::max<int64_t>(0, threshold.count()));
  if (budget > timeout) return;
  if (warned.exchange(true)) return;
  log::warn(kTarget,
            "sealed-retry budget is shorter than the seal staleness threshold; a delete meeting a live seal will exhaust "
            "its retries instead of taking the seal over",
            {{"budget_ms", std::to_string(budget)},
             {"timeout_ms", std::to_string(timeout)},
             {"max_sealed_retries", std::to_string(limit)}});
}

}  // namespace korvel::supertable::mutations
