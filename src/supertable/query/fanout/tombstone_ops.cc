#include "supertable/query/fanout/tombstone_ops.h"

#include <roaring/roaring.hh>

#include <algorithm>

#include <fmt/format.h>

#include "superfile/reader/superfile_reader.h"
#include "supertable/query/exec/common/row_take.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/read_error_conversion.h"
#include "supertable/query/read_errors.h"
#include "supertable/tombstones/sidecar_cache.h"

namespace korvel::supertable::query::fanout {

namespace {
// The superfile's deleted rows by the sequence check alone (never the freshness window).
Result<std::shared_ptr<const ::Roaring>, QueryError> deleted_rows(tombstones::SidecarCache& sidecars,
                                                                   const manifest::SuperfileId& id, Instant started) {
  auto r = sidecars.fetch_sidecar(id, started, false);
  if (!r)
    return unexpected(
        QueryError::tombstone_cache(LowerError::other(LowerError::Origin::Cache, r.error().to_string())));
  return r->deleted;
}
}  // namespace

Result<DenySet, QueryError> tombstone_deny_set(tombstones::SidecarCache& sidecars, const manifest::SuperfileId& id,
                                               Instant started) {
  KORVEL_TRY_ASSIGN(auto deleted, deleted_rows(sidecars, id, started));
  if (!deleted || deleted->isEmpty()) return DenySet{};
  return DenySet(std::move(deleted));
}

Result<void, QueryError> apply_tombstone_filter(const SidecarsPtr& sidecars, const manifest::SuperfileEntry& entry,
                                                std::vector<SuperfileHit>& hits, Instant started) {
  if (!sidecars) return {};
  KORVEL_TRY_ASSIGN(auto deleted, deleted_rows(*sidecars, entry.superfile_id, started));
  if (!deleted || deleted->isEmpty()) return {};
  std::erase_if(hits, [&](const SuperfileHit& h) { return deleted->contains(h.local_doc_id); });
  return {};
}

namespace {
// The ids of the deleted body rows: from the resident body when the reader holds it,
// else by ranged reads of the id column.
Result<std::vector<manifest::Int128>, QueryError> deleted_ids(const superfile::reader::SuperfileReader& reader,
                                                              const ::Roaring& deleted,
                                                              const runtime_metrics::op_stats::CollectorRef& stats) {
  std::vector<uint32_t> rows(deleted.cardinality());
  deleted.toUint32Array(rows.data());
  std::erase_if(rows, [&](uint32_t r) { return r >= reader.n_docs(); });
  if (rows.empty()) return std::vector<manifest::Int128>{};
  const std::vector<std::string> columns{reader.id_column()};
  std::shared_ptr<arrow::RecordBatch> batch;
  if (reader.resident().has_value() && !reader.is_lazy()) {
    auto [taken, cpu] = runtime_metrics::op_stats::timed_section([&] { return reader.take_by_local_doc_ids(rows, columns); });
    if (stats) stats->kernel_cpu_ns.fetch_add(cpu);
    if (!taken) return unexpected(from_read(taken.error()));
    batch = *taken;
  } else {
    KORVEL_TRY_ASSIGN(batch, exec::common::take_rows_byte_source(reader, rows, columns));
  }
  KORVEL_TRY_ASSIGN(auto ids, id_values_from_batch(*batch));
  std::sort(ids.begin(), ids.end());
  return ids;
}
}  // namespace

Result<void, QueryError> apply_resolved_tombstone_filter(const SidecarsPtr& sidecars,
                                                         const superfile::reader::SuperfileReader& reader,
                                                         const manifest::SuperfileEntry& entry,
                                                         std::vector<SuperfileHit>& hits, Instant started,
                                                         const runtime_metrics::op_stats::CollectorRef& stats) {
  if (!sidecars || hits.empty()) return {};
  KORVEL_TRY_ASSIGN(auto deleted, deleted_rows(*sidecars, entry.superfile_id, started));
  if (!deleted || deleted->isEmpty()) return {};
  for (const auto& h : hits)
    if (!h.stable_id)
      return unexpected(QueryError::internal(fmt::format("hit {}/{} has no stable id for the tombstone filter",
                                                         h.superfile_id.to_string(), h.local_doc_id)));
  KORVEL_TRY_ASSIGN(auto ids, deleted_ids(reader, *deleted, stats));
  std::erase_if(hits, [&](const SuperfileHit& h) { return std::binary_search(ids.begin(), ids.end(), *h.stable_id); });
  return {};
}

Result<void, QueryError> subtract_tombstones(::Roaring& candidates, const manifest::SuperfileEntry& entry,
                                             const SidecarsPtr& sidecars, Instant started) {
  if (!sidecars) return {};
  KORVEL_TRY_ASSIGN(auto deleted, deleted_rows(*sidecars, entry.superfile_id, started));
  if (!deleted || deleted->isEmpty()) return {};
  candidates -= *deleted;
  return {};
}

}  // namespace korvel::supertable::query::fanout
