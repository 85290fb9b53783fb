#include "supertable/mutations/tombstone_phase.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "supertable/mutations/hidden_record.h"
#include "supertable/mutations/recovery.h"
#include "supertable/mutations/stamp_commit.h"
#include "supertable/mutations/target_resolution.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/lease.h"
#include "supertable/writer/commit_loop.h"
#include "utils/log.h"
#include "supertable/mutations/log_target.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

namespace {
// Rounds of re-resolution one run accepts before an update undoes itself (a delete
// then leaves the contested rows to whoever keeps winning them).
constexpr uint32_t kRetargetRounds = 32;
// How long a run waits for an update holding its targets to settle before it gives up
// (and stays pending). That update renews its lease while it works.
constexpr auto kSettleWait = std::chrono::minutes(5);
// Compare-and-set attempts on a document whose only change is bits another mutation
// recorded as its own, and on another mutation's document to record them there.
constexpr uint32_t kContestAttempts = 10;

using manifest::SuperfileId;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using wal::state_doc::OpKind;
using wal::state_doc::RowId;
using wal::state_doc::TombstoneEntry;
using wal::state_doc::TombstoneOutcome;
using wal::state_doc::WalState;
using Pending = std::vector<std::pair<size_t, StableId>>;
using Copies = std::set<SuperfileId>;

milliseconds sealed_backoff(uint32_t counter) { return milliseconds(uint64_t{100} << std::min<uint32_t>(counter - 1, 8)); }

std::vector<manifest::Uuid> uuids_of(const Copies& sfs) {
  std::vector<manifest::Uuid> out;
  for (const auto& s : sfs) out.push_back(s.value);
  return out;
}

// One run of the phase over one document.
class Run {
 public:
  Run(std::shared_ptr<table::SupertableInner> handle, const wal::WalStore& store, WalStateDoc doc, std::string etag)
      : handle_(std::move(handle)), store_(store), doc_(std::move(doc)), etag_(std::move(etag)),
        lease_len_(wal::lease::lease_length(doc_)),
        stale_after_(milliseconds(handle_->options()->stale_seal_timeout_ms)),
        limit_(std::max<uint32_t>(1, handle_->options()->max_sealed_retries)), stored_(doc_) {
    // What earlier runs found unset after their claim: bits found set there are this
    // mutation's, unless another mutation recorded that it set them first. A document
    // that predates the record counts every claim, as it was written to be read.
    if (!doc_.found_unset) {
      std::set<wal::state_doc::ContestedMark> claims;
      for (const auto& e : doc_.tombstone_progress)
        for (const auto& u : e.tombstoned_in_superfile) claims.insert({e.target_id, u});
      doc_.found_unset.emplace(claims.begin(), claims.end());
    }
    for (const auto& m : *doc_.found_unset) earlier_.emplace(m.target_id.value, SuperfileId{m.superfile});
    for (const auto& m : doc_.contested) contested_.emplace(m.target_id.value, SuperfileId{m.superfile});
  }

  Result<TombstoneOutcomes, TombstonePhaseError> run() {
    if (!handle_->options()->storage) return unexpected(TombstonePhaseError::no_storage());
    auto minted = wal::state_doc::minted_ids(doc_);
    if (!minted)
      return unexpected(TombstonePhaseError::wal_store(WalStoreError::json(wal::state_key(doc_.wal_id), std::move(minted).error())));
    minted_.insert(minted->begin(), minted->end());
    log::debug(kTarget, fmt::format("tombstoning {} targets", doc_.tombstone_progress.size()));
    warn_if_budget_cannot_outlast_seal(limit_, stale_after_);
    if (doc_.rolled_back && !targets_are_own_rows()) KORVEL_TRY(finish_undo());
    KORVEL_TRY(passes());
    KORVEL_TRY(settle_where_listed());
    return finish();
  }

 private:
  Result<void, TombstonePhaseError> write_doc(bool extend) {
    if (extend && lease_len_ && doc_.lease) doc_.lease->expires_at = wal::state_doc::utc_now() + *lease_len_;
    for (uint32_t attempt = 0;; ++attempt) {
      auto written = store_.update_with_etag(doc_.wal_id, doc_, etag_);
      if (written) {
        etag_ = std::move(*written);
        stored_ = doc_;
        return {};
      }
      if (written.error().kind() != WalStoreError::Kind::CasFailed || attempt >= kContestAttempts || !take_contests())
        return unexpected(TombstonePhaseError::wal_store(std::move(written).error()));
    }
  }

  // A lost compare-and-set on the document is a lost lease, unless all that changed is
  // another mutation recording bits it set first: those are taken in and the write redone.
  bool take_contests() {
    auto read = store_.read(doc_.wal_id);
    if (!read) return false;
    WalStateDoc theirs = read->first;
    theirs.contested = stored_.contested;
    if (!(theirs == stored_)) return false;
    std::set<wal::state_doc::ContestedMark> all(doc_.contested.begin(), doc_.contested.end());
    all.insert(read->first.contested.begin(), read->first.contested.end());
    doc_.contested.assign(all.begin(), all.end());
    for (const auto& m : doc_.contested) contested_.emplace(m.target_id.value, SuperfileId{m.superfile});
    give_up_told(read->first);
    stored_ = std::move(read->first);
    etag_ = std::move(read->second);
    return true;
  }

  // Bits kept by the record alone whose setter has now told us: unless the document
  // already stores them as this mutation's (the setter then sees that and gives the row
  // up), the row goes back to pending, where the next pass finds the bit another's.
  void give_up_told(const WalStateDoc& stored) {
    std::vector<std::pair<StableId, SuperfileId>> told;
    for (const auto& m : by_record_)
      if (contested_.contains(m)) told.push_back(m);
    for (const auto& [id, sf] : told) {
      const bool kept = std::any_of(stored.tombstone_progress.begin(), stored.tombstone_progress.end(), [&](const TombstoneEntry& e) {
        return e.target_id.value == id && e.outcome == TombstoneOutcome::Tombstoned &&
               std::find(e.tombstoned_in_superfile.begin(), e.tombstoned_in_superfile.end(), sf.value) != e.tombstoned_in_superfile.end();
      });
      if (kept && !stored.rolled_back) continue;
      give_up(id, sf);
      for (auto& e : doc_.tombstone_progress) {
        if (e.target_id.value != id) continue;
        // An undo clears only bits that are its own.
        if (doc_.rolled_back) std::erase(e.tombstoned_in_superfile, sf.value);
        else if (e.outcome == TombstoneOutcome::Tombstoned) e.outcome = TombstoneOutcome::Pending;
      }
    }
  }

  void give_up(StableId id, const SuperfileId& sf) {
    by_record_.erase({id, sf});
    if (auto it = mine_.find(id); it != mine_.end()) it->second.erase(sf);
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

  // Only a document that knows its predicate can look for where a lost target went; an
  // undo only deletes this update's own rows, which nobody else targets knowingly.
  bool can_retarget() const { return doc_.predicate.has_value() && !doc_.rolled_back; }

  bool targets_are_own_rows() const {
    return std::all_of(doc_.target_ids.begin(), doc_.target_ids.end(), [&](const RowId& t) { return minted_.contains(t.value); });
  }

  // Whether a bit found already set at (`id`, `sf`) is this mutation's own. One this
  // run found unset and then found set was set by another mutation in between.
  bool own_bit(StableId id, const SuperfileId& sf) const {
    if (!can_retarget() || recheck_.contains(id) || minted_.contains(id)) return true;
    auto mine = mine_.find(id);
    if (mine != mine_.end() && mine->second.contains(sf)) return true;
    return owned_by_record(id, sf);
  }

  // A bit an earlier run found unset after its claim, and that no mutation recorded it
  // set first: that run set it (and may have stopped before telling other claimants).
  bool owned_by_record(StableId id, const SuperfileId& sf) const {
    return !contested_.contains({id, sf}) && earlier_.contains({id, sf});
  }

  Pending pending_entries() const {
    Pending out;
    for (size_t i = 0; i < doc_.tombstone_progress.size(); ++i)
      if (doc_.tombstone_progress[i].outcome == TombstoneOutcome::Pending)
        out.emplace_back(i, doc_.tombstone_progress[i].target_id.value);
    return out;
  }

  struct Pass {
    std::map<SuperfileId, std::vector<std::pair<uint32_t, size_t>>> groups;  // sidecar -> (row, position)
    std::map<size_t, size_t> copies;                                         // position -> listed copies
    std::set<size_t> lost;                                                   // targets another mutation took
  };

  // Resolves the pending targets and records, before any bit is written, the sidecars
  // this pass is about to write.
  Result<Pass, TombstonePhaseError> plan(const Pending& pending) {
    Pass p;
    std::vector<StableId> ids;
    for (const auto& [_, id] : pending) ids.push_back(id);
    ResolutionMap resolved;
    KORVEL_TRY_ASSIGN(resolved, resolve_all(*handle_, *handle_->current(), ids));
    for (const auto& [pos, id] : pending) {
      auto& entry = doc_.tombstone_progress[pos];
      auto it = resolved.find(id);
      if (it == resolved.end()) {
        // A re-checked target held nowhere any more was merged away while deleted: it
        // stays tombstoned. Any other target that vanished was deleted by someone else.
        entry.tombstoned_in_superfile.clear();
        if (recheck_.erase(id) != 0) entry.outcome = TombstoneOutcome::Tombstoned;
        else if (can_retarget()) p.lost.insert(pos);
        else entry.outcome = TombstoneOutcome::NotFound;
        continue;
      }
      // The claim only helps a later run; this run judges bits by what it wrote itself.
      Copies claim;
      for (const auto& u : entry.tombstoned_in_superfile) claim.insert(SuperfileId{u});
      for (const auto& c : it->second) {
        p.groups[c.superfile].emplace_back(c.row, pos);
        claim.insert(c.superfile);
      }
      p.copies[pos] = it->second.size();
      entry.tombstoned_in_superfile = uuids_of(claim);
    }
    KORVEL_TRY(write_doc(false));
    return p;
  }

  Result<void, TombstonePhaseError> passes() {
    uint32_t counter = 0;
    std::set<SuperfileId> listed;
    bool first = true;
    for (;;) {
      const Pending pending = pending_entries();
      if (pending.empty()) return {};
      if (first) {
        KORVEL_TRY_ASSIGN(listed, latest_listed());
        first = false;
      } else {
        KORVEL_TRY(refresh());
      }
      Pass pass;
      KORVEL_TRY_ASSIGN(pass, plan(pending));
      std::map<SuperfileId, SidecarRead> read;
      KORVEL_TRY_ASSIGN(read, record_found_unset(pass));

      std::set<size_t> deferred;
      std::map<size_t, Copies> applied;
      std::map<SuperfileId, std::set<StableId>> set_first;  // bits this pass set, not found set
      bool progress = false;
      for (const auto& [sf, members] : pass.groups) {
        std::vector<uint32_t> rows;
        for (const auto& m : members) rows.push_back(m.first);
        SidecarEdit w;
        KORVEL_TRY_ASSIGN(w, cas_tombstone_bits(store_, sf, rows, stale_after_, [&] { return still_listed(sf); }, &read[sf]));
        if (w.write == SidecarWrite::Sealed) {
          for (const auto& m : members) deferred.insert(m.second);
          continue;
        }
        progress = true;
        touched_.insert(sf);
        const std::set<uint32_t> already(w.already_set.begin(), w.already_set.end());
        for (const auto& [row, pos] : members) {
          const auto id = doc_.tombstone_progress[pos].target_id.value;
          const bool found_set = already.contains(row);
          if (found_set && !own_bit(id, sf)) {
            pass.lost.insert(pos);
            continue;
          }
          // A bit kept by the record alone is told to other claimants again: the run
          // that set it may have stopped before it did.
          const bool by_record = found_set && can_retarget() && !recheck_.contains(id) && !minted_.contains(id) &&
                                 !mine_[id].contains(sf) && owned_by_record(id, sf);
          if (!found_set || by_record) set_first[sf].insert(id);
          if (by_record) by_record_.insert({id, sf});
          mine_[id].insert(sf);
          applied[pos].insert(sf);
        }
        KORVEL_TRY(renew_if_due());
      }
      std::set<std::pair<StableId, SuperfileId>> theirs;
      KORVEL_TRY_ASSIGN(theirs, contest_claims(set_first));
      // A bit another document already holds as its own, or one kept by the record
      // alone that its setter has since told us about, is not this run's.
      for (const auto& [pos, sfs] : applied) {
        const auto id = doc_.tombstone_progress[pos].target_id.value;
        for (const auto& sf : can_retarget() ? sfs : Copies{}) {
          if (!theirs.contains({id, sf}) && !(by_record_.contains({id, sf}) && contested_.contains({id, sf}))) continue;
          pass.lost.insert(pos);
          give_up(id, sf);
        }
      }
      for (const auto& [pos, sfs] : applied) {
        if (deferred.contains(pos) || pass.lost.contains(pos) || sfs.size() != pass.copies[pos]) continue;
        auto& entry = doc_.tombstone_progress[pos];
        entry.outcome = TombstoneOutcome::Tombstoned;
        entry.tombstoned_in_superfile = uuids_of(sfs);
        recheck_.erase(entry.target_id.value);
      }
      if (!pass.lost.empty()) {
        Holder holder;
        KORVEL_TRY_ASSIGN(holder, unsettled_holder(pass.lost));
        if (holder.then == Holder::Wait) {
          KORVEL_TRY(wait_until_settled(holder.id, pass.lost));
        } else if (holder.then == Holder::Undo) {
          KORVEL_TRY(undo(doc_.tombstone_progress.size() - pass.lost.size()));
        } else {
          KORVEL_TRY(retarget(pass.lost));
        }
        counter = 0;
        continue;
      }
      if (deferred.empty()) return {};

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
    }
  }

  // Which claimed bits are unset, read after the claim was stored and recorded before
  // any of them is written. Any mutation setting one of them later sees the claim, and
  // records that it set the bit first; one set before the claim is never recorded, so
  // a rerun after a stop between the claim and the writes never takes it for its own.
  // The sidecars as read serve the first attempt of their writes.
  Result<std::map<SuperfileId, SidecarRead>, TombstonePhaseError> record_found_unset(const Pass& p) {
    std::map<SuperfileId, SidecarRead> reads;
    std::set<wal::state_doc::ContestedMark> marks(doc_.found_unset->begin(), doc_.found_unset->end());
    const size_t before = marks.size();
    for (const auto& [sf, members] : p.groups) {
      auto read = store_.get_tombstones(sf);
      if (!read) return unexpected(TombstonePhaseError::wal_store(std::move(read).error()));
      for (const auto& [row, pos] : members) {
        if (*read && (*read)->sidecar.deleted.contains(row)) continue;
        const auto& id = doc_.tombstone_progress[pos].target_id;
        marks.insert({id, sf.value});
        // Unset now, so no earlier run set it: should this run's write find it set,
        // another mutation set it in between, whatever the record says.
        earlier_.erase({id.value, sf});
      }
      reads.emplace(sf, std::move(*read));
    }
    if (marks.size() != before) {
      doc_.found_unset.emplace(marks.begin(), marks.end());
      KORVEL_TRY(write_doc(false));
    }
    return reads;
  }

  // Bits this run set where they were not set tell every unfinished mutation that had
  // claimed the same sidecar for the same row that the bit is not its own: a rerun of
  // it, after a crash between its claim and its own write, would otherwise take the bit
  // for its own and keep a replacement of a row that was deleted, or replaced, first.
  // The listing follows the sidecar writes, so a claim written before them is seen; a
  // claim written after them meets the bit already set when its sidecar is read.
  //
  // The bits of `set_first` another document has already stored as its own are
  // returned: a rerun kept such a bit by its record before we told it (it cannot tell
  // who set a bit both recorded unset), and it may have finished with it, so the bit is
  // its and this run gives the row up.
  using Marks = std::set<std::pair<StableId, SuperfileId>>;
  Result<Marks, TombstonePhaseError> contest_claims(const std::map<SuperfileId, std::set<StableId>>& set_first) {
    Marks theirs;
    if (set_first.empty()) return theirs;
    auto listed = store_.list_wal_ids();
    if (!listed) return unexpected(TombstonePhaseError::wal_store(std::move(listed).error()));
    for (const auto& id : *listed)
      if (id != doc_.wal_id) KORVEL_TRY(contest_in(id, set_first, theirs));
    return theirs;
  }

  Result<void, TombstonePhaseError> contest_in(const wal::state_doc::WalId& id,
                                               const std::map<SuperfileId, std::set<StableId>>& set_first, Marks& theirs) {
    for (uint32_t attempt = 0; attempt < kContestAttempts; ++attempt) {
      auto read = store_.read(id);
      if (!read) {
        // Finished and removed since the listing, or damaged (no run ever resumes it).
        const auto k = read.error().kind();
        if (k == WalStoreError::Kind::NotFound || k == WalStoreError::Kind::Json) return {};
        return unexpected(TombstonePhaseError::wal_store(std::move(read).error()));
      }
      auto& [other, etag] = *read;
      if (!other.rolled_back)
        for (const auto& e : other.tombstone_progress) {
          if (e.outcome != TombstoneOutcome::Tombstoned) continue;
          for (const auto& u : e.tombstoned_in_superfile) {
            auto it = set_first.find(SuperfileId{u});
            if (it != set_first.end() && it->second.contains(e.target_id.value)) theirs.insert({e.target_id.value, SuperfileId{u}});
          }
        }
      if (other.state == WalState::Complete) return {};
      std::set<wal::state_doc::ContestedMark> marks(other.contested.begin(), other.contested.end());
      const size_t before = marks.size();
      for (const auto& e : other.tombstone_progress) {
        if (e.outcome != TombstoneOutcome::Pending) continue;
        for (const auto& u : e.tombstoned_in_superfile) {
          auto it = set_first.find(SuperfileId{u});
          if (it != set_first.end() && it->second.contains(e.target_id.value)) marks.insert({e.target_id, u});
        }
      }
      if (marks.size() == before) return {};
      other.contested.assign(marks.begin(), marks.end());
      auto written = store_.update_with_etag(id, other, etag);
      if (written) {
        log::debug(kTarget, "recorded bits set first in sidecars another mutation had claimed",
                   {{"wal_id", doc_.wal_id.to_hex()}, {"claimant", id.to_hex()}});
        return {};
      }
      if (written.error().kind() != WalStoreError::Kind::CasFailed)
        return unexpected(TombstonePhaseError::wal_store(std::move(written).error()));
    }
    return unexpected(TombstonePhaseError::wal_store(WalStoreError::cas_failed(wal::state_key(id))));
  }

  // A lost target whose bit was set by an update that can still undo itself is not
  // lost yet: that update may clear the bit again, and a run that had moved on would
  // leave the row live. What to do about the first such update found.
  struct Holder {
    enum Then { Retarget, Wait, Undo } then = Retarget;
    wal::state_doc::WalId id;
  };

  Result<Holder, TombstonePhaseError> unsettled_holder(const std::set<size_t>& lost) {
    std::set<StableId> ids;
    for (size_t pos : lost) ids.insert(doc_.tombstone_progress[pos].target_id.value);
    auto listed = store_.list_wal_ids();
    if (!listed) return unexpected(TombstonePhaseError::wal_store(std::move(listed).error()));
    for (const auto& id : *listed) {
      if (id == doc_.wal_id) continue;
      auto read = store_.read(id);
      if (!read || !may_undo_marks(read->first, ids)) continue;  // gone since the listing, unreadable, or settled
      // A delete waits for any such update. An update waits only for an older one, or
      // for one that can no longer wait itself (undoing, or every target marked), so no
      // two runs ever wait on each other; any other holder makes this update undo itself.
      const auto& other = read->first;
      const bool may_wait = doc_.op_kind == OpKind::Delete || other.wal_id.value < doc_.wal_id.value ||
                            other.rolled_back || all_tombstoned(other);
      return Holder{may_wait ? Holder::Wait : Holder::Undo, id};
    }
    return Holder{};
  }

  // An update past its append that has marked (or claimed, just before marking) one of `ids`.
  static bool may_undo_marks(const WalStateDoc& other, const std::set<StableId>& ids) {
    if (other.op_kind != OpKind::Update || other.state != WalState::Appended) return false;
    return std::any_of(other.tombstone_progress.begin(), other.tombstone_progress.end(), [&](const TombstoneEntry& e) {
      return !e.tombstoned_in_superfile.empty() && ids.contains(e.target_id.value);
    });
  }

  // An update whose every target is marked loses none any more, so it never waits.
  static bool all_tombstoned(const WalStateDoc& other) {
    return std::all_of(other.tombstone_progress.begin(), other.tombstone_progress.end(),
                       [](const TombstoneEntry& e) { return e.outcome == TombstoneOutcome::Tombstoned; });
  }

  // Waits, keeping the lease alive, until the holder's document is COMPLETE or gone;
  // the next pass then finds the bits as the holder left them. A holder whose lease
  // lapsed is finished here, as recovery would finish it.
  Result<void, TombstonePhaseError> wait_until_settled(const wal::state_doc::WalId& holder, const std::set<size_t>& lost) {
    std::vector<StableId> ids;
    for (size_t pos : lost) ids.push_back(doc_.tombstone_progress[pos].target_id.value);
    const auto gave_up = [&] { return TombstonePhaseError::unsettled(id_window_label(ids), holder); };
    if (++settle_waits_ > kRetargetRounds) return unexpected(gave_up());
    log::debug(kTarget, "targets are marked by an unfinished update; waiting for it to settle",
               {{"wal_id", doc_.wal_id.to_hex()}, {"holder", holder.to_hex()}});
    const auto until = std::chrono::steady_clock::now() + kSettleWait;
    for (auto pause = milliseconds(5);; pause = std::min(pause * 2, milliseconds(200))) {
      auto read = store_.read(holder);
      if (!read && read.error().kind() == WalStoreError::Kind::NotFound) return {};
      if (!read) return unexpected(TombstonePhaseError::wal_store(std::move(read).error()));
      const auto& other = read->first;
      if (other.state == WalState::Complete) return {};
      if (!other.lease || other.lease->expires_at <= wal::state_doc::utc_now()) {
        switch (recover_one(handle_, holder, wal::lease::kLeaseDuration, owner_of(*handle_))) {
          case RecoveryOutcome::Completed:
          case RecoveryOutcome::AlreadyComplete: return {};
          case RecoveryOutcome::Failed: return unexpected(gave_up());
          case RecoveryOutcome::HeldElsewhere: break;  // another handle took it over
        }
      }
      if (std::chrono::steady_clock::now() >= until) return unexpected(gave_up());
      KORVEL_TRY(sleep_renewing(pause));
    }
  }

  // Some targets were replaced or deleted by another mutation first. The predicate is
  // evaluated again on the latest rows; the targets become what this run already
  // tombstoned plus every live match. An update whose count no longer fits undoes itself.
  Result<void, TombstonePhaseError> retarget(const std::set<size_t>& lost) {
    KORVEL_TRY(refresh());
    std::vector<StableId> live;
    KORVEL_TRY_ASSIGN(live, live_matches(handle_, store_, *doc_.predicate, minted_));
    std::vector<TombstoneEntry> kept;
    std::set<StableId> kept_ids;
    for (size_t i = 0; i < doc_.tombstone_progress.size(); ++i) {
      const auto& e = doc_.tombstone_progress[i];
      if (lost.contains(i) || e.outcome != TombstoneOutcome::Tombstoned) continue;
      kept.push_back(e);
      kept_ids.insert(e.target_id.value);
    }
    for (auto id : live) {
      if (kept_ids.contains(id)) continue;
      TombstoneEntry e{RowId{id}, TombstoneOutcome::Pending, {}};
      for (const auto& old : doc_.tombstone_progress)
        if (old.target_id.value == id) e.tombstoned_in_superfile = old.tombstoned_in_superfile;
      kept.push_back(std::move(e));
    }
    log::debug(kTarget, fmt::format("{} targets were taken by another mutation; {} targets now", lost.size(), kept.size()));
    const bool update = doc_.op_kind == OpKind::Update;
    if (update && (kept.size() != doc_.new_row_count.value_or(0) || ++retarget_rounds_ > kRetargetRounds))
      return undo(kept.size());
    if (!update && ++retarget_rounds_ > kRetargetRounds) {
      for (size_t pos : lost) doc_.tombstone_progress[pos].outcome = TombstoneOutcome::NotFound;
      return write_doc(true);
    }
    doc_.tombstone_progress = std::move(kept);
    doc_.target_ids.clear();
    for (const auto& e : doc_.tombstone_progress) doc_.target_ids.push_back(e.target_id);
    return write_doc(true);
  }

  // The update gives up: the bits it set are listed in the document, marked undone, and
  // cleared; then its own new rows become its targets.
  Result<void, TombstonePhaseError> undo(uint64_t live_matched) {
    live_matched_ = live_matched;
    std::vector<TombstoneEntry> to_clear;
    for (const auto& e : doc_.tombstone_progress) {
      Copies sfs;
      if (auto it = mine_.find(e.target_id.value); it != mine_.end()) sfs = it->second;
      if (e.outcome == TombstoneOutcome::Tombstoned)
        for (const auto& u : e.tombstoned_in_superfile) sfs.insert(SuperfileId{u});
      if (!sfs.empty()) to_clear.push_back(TombstoneEntry{e.target_id, TombstoneOutcome::Tombstoned, uuids_of(sfs)});
    }
    log::info(kTarget, "update lost its target rows to another mutation and is undone",
              {{"wal_id", doc_.wal_id.to_hex()}, {"matched_now", std::to_string(live_matched)}});
    doc_.rolled_back = true;
    doc_.tombstone_progress = std::move(to_clear);
    doc_.target_ids.clear();
    for (const auto& e : doc_.tombstone_progress) doc_.target_ids.push_back(e.target_id);
    KORVEL_TRY(write_doc(true));
    return finish_undo();
  }

  // Clears the bits the document lists for rows that are not this update's own, then
  // targets the update's own rows. Safe to repeat after a crash.
  Result<void, TombstonePhaseError> finish_undo() {
    std::vector<StableId> ids;
    for (const auto& e : doc_.tombstone_progress)
      if (!minted_.contains(e.target_id.value)) ids.push_back(e.target_id.value);
    ResolutionMap placed;
    KORVEL_TRY_ASSIGN(placed, resolve_all(*handle_, *handle_->current(), ids));
    std::map<SuperfileId, std::vector<uint32_t>> rows;
    for (const auto& e : doc_.tombstone_progress) {
      auto it = placed.find(e.target_id.value);
      if (it == placed.end()) continue;
      for (const auto& c : it->second)
        for (const auto& u : e.tombstoned_in_superfile)
          if (c.superfile == SuperfileId{u}) rows[c.superfile].push_back(c.row);
    }
    for (const auto& [sf, r] : rows) {
      for (uint32_t attempt = 0;; ++attempt) {
        SidecarWrite w;
        KORVEL_TRY_ASSIGN(w, cas_clear_bits(store_, sf, r, stale_after_, [&] { return still_listed(sf); }));
        if (w == SidecarWrite::Applied) break;
        if (attempt >= limit_) return unexpected(TombstonePhaseError::sealed_past_budget(id_window_label(ids)));
        KORVEL_TRY(sleep_renewing(sealed_backoff(attempt + 1)));
      }
      touched_.insert(sf);
    }
    doc_.tombstone_progress.clear();
    doc_.target_ids.clear();
    for (auto id : minted_) {
      doc_.target_ids.push_back(RowId{id});
      doc_.tombstone_progress.push_back(TombstoneEntry{RowId{id}, TombstoneOutcome::Pending, {}});
    }
    mine_.clear();
    by_record_.clear();
    earlier_.clear();
    return write_doc(true);
  }

  // Every superfile a target was tombstoned in must still be listed when the mutation
  // completes; targets of one that left are resolved again where their rows now live.
  Result<void, TombstonePhaseError> settle_where_listed() {
    const uint32_t rounds = std::max<uint32_t>(1, handle_->options()->commit_attempts);
    for (uint32_t round = 0; round < rounds; ++round) {
      KORVEL_TRY(write_doc(true));
      KORVEL_TRY_ASSIGN(listed_, latest_listed());
      bool moved = !pending_entries().empty();  // given back by the write
      for (auto& e : doc_.tombstone_progress) {
        if (e.outcome != TombstoneOutcome::Tombstoned) continue;
        const bool left = std::any_of(e.tombstoned_in_superfile.begin(), e.tombstoned_in_superfile.end(),
                                      [&](const manifest::Uuid& u) { return !listed_.contains(SuperfileId{u}); });
        if (!left) continue;
        e.outcome = TombstoneOutcome::Pending;
        recheck_.insert(e.target_id.value);
        moved = true;
      }
      if (!moved) return {};
      KORVEL_TRY(passes());
    }
    return unexpected(TombstonePhaseError::id_scan("<settle>", "tombstoned superfiles kept leaving the listing"));
  }

  Result<TombstoneOutcomes, TombstonePhaseError> finish() {
    TombstoneOutcomes out;
    std::set<SuperfileId> touched = touched_;
    for (const auto& e : doc_.tombstone_progress) {
      if (e.outcome == TombstoneOutcome::Tombstoned) ++out.n_tombstoned;
      if (e.outcome == TombstoneOutcome::NotFound) ++out.n_not_found;
      if (e.outcome == TombstoneOutcome::Tombstoned)
        for (const auto& u : e.tombstoned_in_superfile) touched.insert(SuperfileId{u});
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
    std::vector<StableId> ids;
    for (const auto& t : doc_.target_ids) ids.push_back(t.value);
    KORVEL_TRY(record_hidden_deleted_ids(*handle_, ids));
    doc_.state = WalState::Complete;
    KORVEL_TRY(write_doc(true));
    out.matched = doc_.target_ids.size();
    out.rolled_back = doc_.rolled_back;
    out.live_matched = live_matched_;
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
  WalStateDoc stored_;                     // the document as `etag_` holds it
  std::set<std::pair<StableId, SuperfileId>> contested_;  // claimed bits another mutation set first
  std::set<StableId> minted_;              // this update's own new rows
  std::set<std::pair<StableId, SuperfileId>> earlier_;  // bits earlier runs found unset after their claim
  std::map<StableId, Copies> mine_;        // sidecars where this run set the target's bit
  std::set<std::pair<StableId, SuperfileId>> by_record_;  // of those, found set and kept by the record alone
  std::set<SuperfileId> touched_;          // sidecars this run wrote
  std::set<StableId> recheck_;             // targets resolved again after their superfile left
  std::set<SuperfileId> listed_;           // the listing the finish checked against
  uint32_t retarget_rounds_ = 0;
  uint32_t settle_waits_ = 0;
  uint64_t live_matched_ = 0;
};

TombstoneOutcomes counts_of(WalStateDoc doc, std::string etag) {
  TombstoneOutcomes out;
  for (const auto& e : doc.tombstone_progress) {
    if (e.outcome == TombstoneOutcome::Tombstoned) ++out.n_tombstoned;
    if (e.outcome == TombstoneOutcome::NotFound) ++out.n_not_found;
  }
  out.matched = doc.target_ids.size();
  out.rolled_back = doc.rolled_back;
  out.doc = std::move(doc);
  out.etag = std::move(etag);
  return out;
}
}  // namespace

std::set<SuperfileId> unsettled_mark_superfiles(const WalStateDoc& doc) {
  std::set<SuperfileId> out;
  if (doc.op_kind != OpKind::Update || doc.state != WalState::Appended) return out;
  for (const auto& e : doc.tombstone_progress)
    for (const auto& u : e.tombstoned_in_superfile) out.insert(SuperfileId{u});
  return out;
}

Result<TombstoneOutcomes, TombstonePhaseError> run_tombstone_phase(const std::shared_ptr<table::SupertableInner>& handle,
                                                                   const wal::WalStore& store, WalStateDoc doc,
                                                                   std::string etag) {
  if (doc.state == WalState::Complete) return counts_of(std::move(doc), std::move(etag));
  const bool ready = (doc.op_kind == OpKind::Update && doc.state == WalState::Appended) ||
                     (doc.op_kind == OpKind::Delete && doc.state == WalState::Intent);
  if (!ready) return unexpected(TombstonePhaseError::wrong_state(doc.op_kind, doc.state));
  return Run(handle, store, std::move(doc), std::move(etag)).run();
}

}  // namespace korvel::supertable::mutations
