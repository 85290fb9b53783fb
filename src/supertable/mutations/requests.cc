#include "supertable/mutations/requests.h"

#include <arrow/api.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "dynamic/rows.h"
#include "supertable/mutations/append_phase.h"
#include "supertable/mutations/drivers.h"
#include "supertable/mutations/recovery.h"
#include "supertable/mutations/target_resolution.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/schema/resolve.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/utils/vector_split.h"
#include "supertable/wal/lease.h"
#include "supertable/writer/supertable_writer.h"
#include "utils/blake3_hash.h"

namespace korvel::supertable::mutations {

namespace {
using manifest::ManifestLoadError;
using wal::state_doc::WalId;
using wal::state_doc::WalState;

KorvelError failed(std::string_view op, const MutationError& e) { return to_korvel(e).with_context(op); }

// The new rows of updates other handles are still running. Such rows are listed, but
// their update has not happened yet (it may still undo itself), so a predicate must not
// be judged on them.
Result<std::set<__int128>, MutationError> unsettled_rows(const table::SupertableInner& inner) {
  const wal::WalStore store(inner.options()->storage);
  auto listed = store.list_wal_ids();
  if (!listed) return unexpected(MutationError::wal_store(std::move(listed).error()));
  std::set<__int128> rows;
  for (const auto& id : *listed) {
    auto read = store.read(id);
    if (!read) continue;  // finished and removed since the listing
    const auto& doc = read->first;
    if (doc.op_kind != wal::state_doc::OpKind::Update || doc.state == WalState::Complete) continue;
    for (const auto& span : doc.minted_id_spans)
      for (auto v = span.first.value; v <= span.last.value; ++v) rows.insert(v);
  }
  return rows;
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

// How long a mutation waits for another handle's update whose new rows its predicate
// matches; past it those rows are left out of the match instead.
constexpr auto kUnsettledWait = std::chrono::seconds(30);

// The ids the predicate matches on the latest committed state. When the match holds
// rows of an update another handle is still running, the scan waits for that update to
// settle and runs again: matching its rows early could pair them with the row they
// replace (a second match), and leaving them out could miss the row it already replaced.
// Running updates are listed before and after the scan, so one that finishes during it
// is still seen. `fresh` checks every match against the sidecars in storage, for when
// the reader's cached sidecars may not yet hold a deletion that just landed.
Result<std::vector<__int128>, MutationError> matched_ids(const table::Supertable& table, std::string_view predicate,
                                                         bool fresh) {
  const auto& inner = table.inner();
  const wal::WalStore store(inner->options()->storage);
  const auto deadline = std::chrono::steady_clock::now() + kUnsettledWait;
  for (auto pause = std::chrono::milliseconds(10);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
    auto before = unsettled_rows(*inner);
    if (!before) return unexpected(std::move(before).error());
    KORVEL_TRY(refresh_latest(*inner));
    Result<std::vector<__int128>, MutationError> ids = std::vector<__int128>{};
    if (fresh) {
      auto live = live_matches(inner, store, predicate, {});
      if (!live) return unexpected(MutationError::tombstone_phase(std::move(live).error()));
      ids = std::move(*live);
    } else {
      auto scanned = query::sql::scan_ids_matching(table.pinned_reader(), predicate);
      if (!scanned) return unexpected(MutationError::predicate_failed(std::move(scanned).error()));
      ids = std::move(*scanned);
    }
    auto after = unsettled_rows(*inner);
    if (!after) return unexpected(std::move(after).error());
    after->insert(before->begin(), before->end());
    const bool waits = std::any_of(ids->begin(), ids->end(), [&](__int128 id) { return after->contains(id); });
    if (waits && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(pause);
      continue;
    }
    std::erase_if(*ids, [&](__int128 id) { return after->contains(id); });
    if (ids->size() > kMutationRowCap) return unexpected(MutationError::row_cap(ids->size(), kMutationRowCap));
    return std::move(*ids);
  }
}

WalStateDoc new_document(const table::SupertableInner& inner, wal::state_doc::OpKind op, WalId id,
                         const std::vector<__int128>& targets, std::string_view predicate) {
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

// Mutations an earlier call or process left half-done are finished first, so their
// targets and this one's never interleave.
void resume_pending(const std::shared_ptr<table::SupertableInner>& inner) {
  (void)scan_and_recover(inner, wal::lease::kLeaseDuration, owner_of(*inner));
}

// The new rows conformed to the table schema without growing it.
Result<std::shared_ptr<arrow::RecordBatch>, MutationError> conform_new_rows(const table::SupertableInner& inner,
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
  return batch;
}

std::vector<wal::state_doc::IdSpan> spans_of(const std::vector<supertable::idgen::Id>& ids) {
  std::vector<wal::state_doc::IdSpan> spans;
  for (auto u : ids) {
    const auto v = static_cast<__int128>(u);
    if (!spans.empty() && spans.back().last.value + 1 == v) spans.back().last.value = v;
    else spans.push_back({{v}, {v}});
  }
  return spans;
}

MutationStats stats_of(WalId id, PhaseCounts counts) {
  return MutationStats{static_cast<unsigned __int128>(id.value), counts.matched, counts.n_tombstoned, counts.n_not_found};
}

KorvelError driver_failed(std::string_view op, WalId id, MutationError e, bool pending) {
  std::optional<unsigned __int128> p;
  if (pending) p = static_cast<unsigned __int128>(id.value);
  return to_korvel(CommitError::partial({}, std::move(e), 1, p)).with_context(op);
}

bool leaves_pending(const MutationError& e) {
  return e.kind() == MutationError::Kind::AppendPhase || e.kind() == MutationError::Kind::TombstonePhase;
}
}  // namespace

Result<MutationStats, KorvelError> delete_where(const table::Supertable& table, std::string_view predicate) {
  const auto& inner = table.inner();
  auto writer = writer::SupertableWriter::acquire(inner);
  if (!writer) return unexpected(error::to_korvel(writer.error()).with_context("delete"));
  if (!inner->options()->storage) return unexpected(failed("delete", MutationError::no_storage()));
  resume_pending(inner);
  auto ids = matched_ids(table, predicate, false);
  if (!ids) return unexpected(failed("delete", ids.error()));
  const WalId wal_id{static_cast<__int128>(inner->next_row_id())};
  auto counts = drive_one_delete(inner, new_document(*inner, wal::state_doc::OpKind::Delete, wal_id, *ids, predicate));
  if (!counts) return unexpected(driver_failed("delete", wal_id, counts.error(), leaves_pending(counts.error())));
  return stats_of(wal_id, *counts);
}

Result<MutationStats, KorvelError> update_where(const table::Supertable& table, std::string_view predicate,
                                                const std::shared_ptr<arrow::RecordBatch>& new_rows) {
  const auto& inner = table.inner();
  auto writer = writer::SupertableWriter::acquire(inner);
  if (!writer) return unexpected(error::to_korvel(writer.error()).with_context("update"));
  if (!inner->options()->storage) return unexpected(failed("update", MutationError::no_storage()));
  auto rows = conform_new_rows(*inner, new_rows);
  if (!rows) return unexpected(failed("update", rows.error()));
  resume_pending(inner);
  const uint64_t n_new = static_cast<uint64_t>((*rows)->num_rows());
  auto ids = matched_ids(table, predicate, false);
  // A count that does not fit may come from a deletion the cached sidecars do not hold
  // yet; the storage's own sidecars decide before the update is refused.
  if (ids && ids->size() != n_new) ids = matched_ids(table, predicate, true);
  if (!ids) return unexpected(failed("update", ids.error()));
  if (ids->size() != n_new) return unexpected(failed("update", MutationError::cardinality_mismatch(ids->size(), n_new)));
  if (ids->empty()) return MutationStats{};

  // Row ids first, then the document's id, as one generator draws them.
  const auto row_ids = inner->next_row_ids(n_new);
  const WalId wal_id{static_cast<__int128>(inner->next_row_id())};
  auto payload = encode_record_batch_ipc(*rows);
  if (!payload)
    return unexpected(failed("update", MutationError::storage(storage::StorageError::permanent("ipc encode", payload.error()))));
  WalStateDoc doc = new_document(*inner, wal::state_doc::OpKind::Update, wal_id, *ids, predicate);
  doc.new_row_count = static_cast<uint32_t>(n_new);
  doc.new_row_content_hash = ::korvel::utils::to_hex(::korvel::utils::blake3(payload->span()));
  doc.schema_id = inner->current()->table_schema()->schema_id;
  doc.preallocated_superfile_id = manifest::Uuid::new_v4();
  doc.minted_id_spans = spans_of(row_ids);
  auto counts = drive_one_update(inner, std::move(doc), std::move(*payload), {});
  if (!counts) return unexpected(driver_failed("update", wal_id, counts.error(), leaves_pending(counts.error())));
  return stats_of(wal_id, *counts);
}

Result<MutationStats, KorvelError> update_rows_where(const table::Supertable& table, std::string_view predicate,
                                                     const std::vector<nlohmann::json>& rows) {
  auto batch = dynamic::rows_to_batch(rows, *table.current()->table_schema());
  if (!batch) return unexpected(error::to_korvel(error::BuildError::schema(std::move(batch).error())).with_context("update_rows"));
  return update_where(table, predicate, *batch);
}

}  // namespace korvel::supertable::mutations
