#include "supertable/mutations/mutation_writer.h"

#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "supertable/mutations/append_phase.h"
#include "supertable/mutations/drivers.h"
#include "supertable/mutations/recovery.h"
#include "supertable/mutations/target_resolution.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/schema/resolve.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/utils/vector_split.h"
#include "supertable/wal/lease.h"
#include "utils/blake3_hash.h"
#include "utils/log.h"
#include "supertable/writer/log_target.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

namespace {

using manifest::ManifestLoadError;
using wal::state_doc::WalId;
using wal::state_doc::WalState;

// What the updates other handles are still running have done so far: their new rows
// are listed, and the rows they marked may already be hidden from a scan, but either
// may still be undone (an update that loses a row to another mutation undoes itself),
// so a predicate must not be judged on them.
struct Unsettled {
  std::set<StableId> minted;  // their new rows
  std::set<StableId> marked;  // the rows they marked, or claimed just before marking
  bool lapsed = false;        // one of them has no live lease: its handle is gone
  void merge(const Unsettled& o) {
    minted.insert(o.minted.begin(), o.minted.end());
    marked.insert(o.marked.begin(), o.marked.end());
    lapsed = lapsed || o.lapsed;
  }
};

Result<Unsettled, MutationError> unsettled_rows(const table::SupertableInner& inner) {
  const wal::WalStore store(inner.options()->storage);
  auto listed = store.list_wal_ids();
  if (!listed) return unexpected(MutationError::wal_store(std::move(listed).error()));
  Unsettled out;
  for (const auto& id : *listed) {
    auto read = store.read(id);
    if (!read) continue;  // finished and removed since the listing
    const auto& doc = read->first;
    if (doc.op_kind != wal::state_doc::OpKind::Update || doc.state == WalState::Complete) continue;
    auto minted = wal::state_doc::minted_ids(doc);
    if (!minted) return unexpected(MutationError::wal_store(WalStoreError::json(wal::state_key(id), std::move(minted).error())));
    out.minted.insert(minted->begin(), minted->end());
    if (!doc.lease || doc.lease->expires_at <= wal::state_doc::utc_now()) out.lapsed = true;
    if (doc.state != WalState::Appended) continue;
    for (const auto& e : doc.tombstone_progress)
      if (!e.tombstoned_in_superfile.empty()) out.marked.insert(e.target_id.value);
  }
  return out;
}

// The rows of `marked` the predicate matches, tombstones ignored: those rows are hidden
// from an ordinary scan while the update that marked them may still undo itself.
Result<std::vector<StableId>, MutationError> marked_matches(const std::shared_ptr<table::SupertableInner>& inner,
                                                            std::string_view predicate, const std::set<StableId>& marked) {
  if (marked.empty()) return std::vector<StableId>{};
  const table::SupertableReader unfiltered(inner->current(), inner, nullptr);
  auto scanned = query::sql::scan_ids_matching(unfiltered, predicate);
  if (!scanned) return unexpected(MutationError::predicate_failed(std::move(scanned).error()));
  std::erase_if(*scanned, [&](StableId id) { return !marked.contains(id); });
  return std::move(*scanned);
}

// Mutations an earlier call or process left half-done are finished first, so their
// targets and this one's never interleave.
void resume_pending(const std::shared_ptr<table::SupertableInner>& inner) {
  (void)scan_and_recover(inner, wal::lease::kLeaseDuration, owner_of(*inner));
}

Result<void, MutationError> refresh_latest(table::SupertableInner& inner) {
  auto refreshed = inner.refresh();
  if (!refreshed) {
    const auto k = refreshed.error().kind();
    if (k == ManifestLoadError::Kind::PointerNotFound || k == ManifestLoadError::Kind::PointerVanished)
      return unexpected(MutationError::table_dropped());
    if (k != ManifestLoadError::Kind::AlreadyLoaded) return unexpected(MutationError::refresh(std::move(refreshed).error()));
  }
  if (inner.pointer_deleted()) return unexpected(MutationError::table_dropped());
  return {};
}

// How long a mutation waits for another handle's update whose rows its predicate
// matches; past it the mutation is judged as if it ran before that update.
constexpr auto kUnsettledWait = std::chrono::seconds(30);
// Updates whose lease lapsed that one scan finishes itself, at most.
constexpr int kLapsedRecoveries = 8;

// The ids the predicate matches on the latest committed state. When the match holds
// rows of an update another handle is still running, or the predicate matches a row
// such an update marked, the scan waits for that update to settle and runs again:
// matching its rows early could pair them with the row they replace (a second match),
// leaving them out could miss the row it already replaced, and a marked row comes back
// if the update undoes itself. An update whose lease lapsed is finished here, as
// recovery would finish it. One still running past the wait is ordered after this
// mutation: its new rows are left out and the rows it marked that the predicate
// matches are kept, so the tombstone phase either takes them from it (it then loses
// them and undoes itself) or, finding them marked, waits for it and judges again.
// Running updates are listed before and after the scan, so one that finishes during it
// is still seen; a scan the table committed past while it ran is run again. `fresh`
// checks every match against the sidecars in storage, for when the reader's cached
// sidecars may not yet hold a deletion that just landed.
Result<std::vector<StableId>, MutationError> matched_ids(const table::Supertable& table, std::string_view predicate,
                                                         bool fresh) {
  const auto& inner = table.inner();
  const wal::WalStore store(inner->options()->storage);
  const auto deadline = std::chrono::steady_clock::now() + kUnsettledWait;
  // The scan stops one row past the cap; only when rows it then leaves out (repeats,
  // running updates' rows) take it back under the cap must every match be counted.
  bool every_match = false;
  int recoveries = 0;
  for (auto pause = std::chrono::milliseconds(10);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
    auto before = unsettled_rows(*inner);
    if (!before) return unexpected(std::move(before).error());
    KORVEL_TRY(refresh_latest(*inner));
    const uint64_t scanned_version = inner->current()->version();
    Result<std::vector<StableId>, MutationError> ids = std::vector<StableId>{};
    if (fresh) {
      auto live = live_matches(inner, store, predicate, {});
      if (!live) return unexpected(MutationError::tombstone_phase(std::move(live).error()));
      ids = std::move(*live);
    } else {
      const auto limit = every_match ? std::nullopt : std::optional<uint64_t>(kMutationRowCap + 1);
      auto scanned = query::sql::scan_ids_matching(table.pinned_reader(), predicate, std::nullopt, limit);
      if (!scanned) return unexpected(MutationError::predicate_failed(std::move(scanned).error()));
      ids = std::move(*scanned);
    }
    const bool stopped = !fresh && !every_match && ids->size() > kMutationRowCap;
    auto after = unsettled_rows(*inner);
    if (!after) return unexpected(std::move(after).error());
    after->merge(*before);
    // The sidecars are read after the manifest: marks of an update that committed its
    // rows since then hide the rows it replaced while its new rows are not in the scan.
    KORVEL_TRY(refresh_latest(*inner));
    if (inner->current()->version() != scanned_version && std::chrono::steady_clock::now() < deadline) continue;
    const bool waited_out = std::chrono::steady_clock::now() >= deadline;
    const bool new_rows = std::any_of(ids->begin(), ids->end(), [&](StableId id) { return after->minted.contains(id); });
    std::vector<StableId> held;
    if (!new_rows || waited_out) {
      KORVEL_TRY_ASSIGN(held, marked_matches(inner, predicate, after->marked));
    }
    const bool waits = new_rows || !held.empty();
    if (waits && after->lapsed && recoveries < kLapsedRecoveries) {
      ++recoveries;
      resume_pending(inner);
      continue;
    }
    if (waits && !waited_out) {
      std::this_thread::sleep_for(pause);
      continue;
    }
    std::erase_if(*ids, [&](StableId id) { return after->minted.contains(id); });
    ids->insert(ids->end(), held.begin(), held.end());
    // A row two listed superfiles hold is one row, matched once.
    std::set<StableId> seen;
    std::erase_if(*ids, [&](StableId id) { return !seen.insert(id).second; });
    if (ids->size() > kMutationRowCap) return unexpected(MutationError::row_cap(ids->size(), kMutationRowCap));
    if (stopped) {
      every_match = true;
      continue;
    }
    return std::move(*ids);
  }
}

WalStateDoc new_document(const table::SupertableInner& inner, wal::state_doc::OpKind op, WalId id,
                         const std::vector<StableId>& targets, std::string_view predicate) {
  WalStateDoc d;
  d.wal_id = id;
  d.op_kind = op;
  d.state = WalState::Intent;
  d.created_at = wal::state_doc::utc_now();
  d.lease = wal::state_doc::Lease{owner_of(inner), d.created_at, d.created_at + wal::lease::kLeaseDuration};
  d.predicate_repr = op == wal::state_doc::OpKind::Delete ? "writer.delete()" : "writer.update()";
  d.predicate = std::string(predicate);
  for (auto t : targets) {
    d.target_ids.push_back(wal::state_doc::RowId{t});
    d.tombstone_progress.push_back(wal::state_doc::TombstoneEntry{wal::state_doc::RowId{t}, wal::state_doc::TombstoneOutcome::Pending, {}});
  }
  return d;
}

// The new rows conformed to the table schema without growing it, and their byte legs.
struct ConformedRows {
  std::shared_ptr<arrow::RecordBatch> batch;
  vector_split::ByteLegs legs;
};

Result<ConformedRows, MutationError> conform_new_rows(const table::SupertableInner& inner,
                                                     const std::shared_ptr<arrow::RecordBatch>& rows) {
  const auto snapshot = inner.current();
  auto resolved = schema::resolve::resolve_batch(rows, *snapshot->table_schema(), inner.options()->id_column);
  if (!resolved) return unexpected(MutationError::new_rows_rejected(error::BuildError::schema(std::move(resolved).error())));
  auto batch = resolved->batch;
  for (size_t i = 0; i < resolved->additions.size(); ++i) {
    auto removed = batch->RemoveColumn(batch->num_columns() - 1);
    if (!removed.ok())
      return unexpected(MutationError::new_rows_rejected(error::BuildError::make(error::BuildError::Kind::Store,
                                                                                 removed.status().ToString())));
    batch = *removed;
  }
  auto split = vector_split::split_vectors(batch, *snapshot);
  if (!split) return unexpected(MutationError::new_rows_rejected(std::move(split).error()));
  uint64_t values = 0;
  for (const auto& v : split->vectors) values += static_cast<uint64_t>(v->length());
  return ConformedRows{batch, vector_split::ingested_byte_legs(*split->scalar, values, *inner.options())};
}

std::vector<wal::state_doc::IdSpan> spans_of(const std::vector<UInt128>& ids) {
  std::vector<wal::state_doc::IdSpan> spans;
  for (auto u : ids) {
    const auto v = static_cast<StableId>(u);
    if (!spans.empty() && spans.back().last.value + 1 == v) spans.back().last.value = v;
    else spans.push_back({{v}, {v}});
  }
  return spans;
}

MutationStats stats_of(WalId id, PhaseCounts counts) {
  return MutationStats{static_cast<UInt128>(id.value), counts.matched, counts.n_tombstoned, counts.n_not_found};
}

// An update's new rows and byte legs, its tombstones, and, with new rows, its three
// writes (row payload, document, replacement superfile).
void count_update(const runtime_metrics::op_stats::CollectorRef& stats, const PendingUpdateEntry& e,
                  const PhaseCounts& counts) {
  if (!stats) return;
  stats->rows_written.fetch_add(e.new_row_count);
  stats->scalar_bytes_written.fetch_add(e.legs.scalar);
  stats->vector_bytes_written.fetch_add(e.legs.vector);
  stats->fts_text_bytes_written.fetch_add(e.legs.text);
  stats->rows_tombstoned.fetch_add(counts.n_tombstoned);
  if (e.new_row_count != 0) stats->planned_write_requests.fetch_add(3);
}

bool leaves_pending(const MutationError& e) {
  return e.kind() == MutationError::Kind::AppendPhase || e.kind() == MutationError::Kind::TombstonePhase;
}
}  // namespace

Result<MutationWriter, error::BuildError> MutationWriter::acquire(const table::Supertable& table) {
  auto writer = writer::SupertableWriter::acquire(table.inner());
  if (!writer) return unexpected(std::move(writer).error());
  return MutationWriter(table, std::move(*writer));
}

Result<void, error::BuildError> MutationWriter::append(const std::shared_ptr<arrow::RecordBatch>& batch) {
  return writer_.append_labelled(batch, std::nullopt);
}

// Storage is required, and whatever an earlier call or process left half-done is
// finished first, so its targets and this mutation's never interleave.
Result<void, MutationError> MutationWriter::prepare() {
  const auto& inner = table_.inner();
  if (!inner->options()->storage) return unexpected(MutationError::no_storage());
  resume_pending(inner);
  return {};
}

Result<uint64_t, MutationError> MutationWriter::delete_where(std::string_view predicate) {
  KORVEL_TRY(prepare());
  std::vector<StableId> ids;
  KORVEL_TRY_ASSIGN(ids, matched_ids(table_, predicate, false));
  const auto& inner = table_.inner();
  const WalId wal_id{static_cast<StableId>(inner->next_row_id())};
  const uint64_t matched = ids.size();
  deletes_.push_back(PendingDeleteEntry{std::move(ids), wal_id, std::string(predicate)});
  return matched;
}

Result<uint64_t, MutationError> MutationWriter::update_where(std::string_view predicate,
                                                             const std::shared_ptr<arrow::RecordBatch>& new_rows) {
  const auto& inner = table_.inner();
  if (!inner->options()->storage) return unexpected(MutationError::no_storage());
  ConformedRows conformed;
  KORVEL_TRY_ASSIGN(conformed, conform_new_rows(*inner, new_rows));
  const auto& rows = conformed.batch;
  KORVEL_TRY(prepare());
  const uint64_t n_new = static_cast<uint64_t>(rows->num_rows());
  auto ids = matched_ids(table_, predicate, false);
  // A count that does not fit may come from a deletion the cached sidecars do not hold
  // yet; the storage's own sidecars decide before the update is refused.
  if (ids && ids->size() != n_new) ids = matched_ids(table_, predicate, true);
  if (!ids) return unexpected(std::move(ids).error());
  if (ids->size() != n_new) return unexpected(MutationError::cardinality_mismatch(ids->size(), n_new));
  if (ids->empty()) return 0;

  // Row ids first, then the document's id, as one generator draws them.
  PendingUpdateEntry e;
  e.minted_id_spans = spans_of(inner->next_row_ids(n_new));
  e.wal_id = WalId{static_cast<StableId>(inner->next_row_id())};
  auto payload = encode_record_batch_ipc(rows);
  if (!payload) return unexpected(MutationError::storage(storage::StorageError::permanent("ipc encode", payload.error())));
  e.payload = std::move(*payload);
  e.content_hash = ::korvel::utils::to_hex(::korvel::utils::blake3(e.payload.span()));
  e.new_row_count = static_cast<uint32_t>(n_new);
  e.legs = conformed.legs;
  e.superfile_id = manifest::Uuid::new_v4();
  e.predicate = std::string(predicate);
  e.target_ids = std::move(*ids);
  updates_.push_back(std::move(e));
  return n_new;
}

Result<std::vector<MutationStats>, CommitError> MutationWriter::commit() {
  if (!writer_.buffer().empty()) {
    auto appended = writer_.commit();
    if (!appended) return unexpected(CommitError::appends(std::move(appended).error()));
  }
  const auto& inner = table_.inner();
  const uint64_t total = updates_.size() + deletes_.size();
  std::vector<MutationStats> done;
  std::vector<UInt128> completed;
  const auto& stats = writer_.stats();
  auto fail = [&](std::string_view what, WalId id, MutationError e) {
    log::error(writer::kTarget, what,
               {{"committed", std::to_string(completed.size())}, {"total", std::to_string(total)}, {"error", e.to_string()}});
    std::optional<UInt128> pending;
    if (leaves_pending(e)) pending = static_cast<UInt128>(id.value);
    return CommitError::partial(completed, std::move(e), total, pending);
  };
  while (!updates_.empty()) {
    PendingUpdateEntry e = std::move(updates_.front());
    updates_.pop_front();
    if (!inner->options()->storage) return unexpected(fail("partial commit: update failed mid-flush", e.wal_id, MutationError::no_storage()));
    WalStateDoc doc = new_document(*inner, wal::state_doc::OpKind::Update, e.wal_id, e.target_ids, e.predicate);
    doc.new_row_count = e.new_row_count;
    doc.new_row_content_hash = e.content_hash;
    // The schema the rows land in is the one current now: a schema change may have
    // committed since the update was queued.
    doc.schema_id = inner->current()->table_schema()->schema_id;
    doc.preallocated_superfile_id = e.superfile_id;
    doc.minted_id_spans = e.minted_id_spans;
    auto counts = drive_one_update(inner, std::move(doc), std::move(e.payload), stats);
    if (!counts) return unexpected(fail("partial commit: update failed mid-flush", e.wal_id, std::move(counts).error()));
    count_update(stats, e, *counts);
    completed.push_back(static_cast<UInt128>(e.wal_id.value));
    done.push_back(stats_of(e.wal_id, *counts));
  }
  while (!deletes_.empty()) {
    PendingDeleteEntry e = std::move(deletes_.front());
    deletes_.pop_front();
    if (!inner->options()->storage) return unexpected(fail("partial commit: delete failed mid-flush", e.wal_id, MutationError::no_storage()));
    auto counts = drive_one_delete(inner, new_document(*inner, wal::state_doc::OpKind::Delete, e.wal_id, e.target_ids, e.predicate));
    if (!counts) return unexpected(fail("partial commit: delete failed mid-flush", e.wal_id, std::move(counts).error()));
    if (stats) stats->rows_tombstoned.fetch_add(counts->n_tombstoned);
    completed.push_back(static_cast<UInt128>(e.wal_id.value));
    done.push_back(stats_of(e.wal_id, *counts));
  }
  return done;
}

}  // namespace korvel::supertable::mutations
