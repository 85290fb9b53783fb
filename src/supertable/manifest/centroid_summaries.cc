/*
 * Turns schema vector columns into encoding contexts and applies them to the cell sets inside
 * superfile entries. Stripping and prewarming share one walk: entry, then field, then cell, with
 * the field looked up in the map from admit_encoders and the set tested by matches.
 * UserCentroidCache works from the other side, copying floats out of parts whose sets still hold
 * them and handing them out by cell. exact_cell_distances needs neither; it scores a query against
 * one set whose floats are present.
 */
#include "supertable/manifest/centroid_summaries.h"

#include <arrow/type.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "runtime_bridge.h"
#include "supertable/schema/table_schema.h"

namespace korvel::supertable::manifest {

namespace {

// A stripped set has no floats left to encode from, and a set of another dimension does not fit
// the column's context. Both are passed over without an error.
bool matches(const ClusterCentroids& c, const RabitqAdmitContext& ctx) {
  return c.dim() == ctx.dim && c.n_cent() > 0 && !c.stripped();
}

}  // namespace

AdmitEncoders admit_encoders(const schema::TableSchema& schema) {
  AdmitEncoders out;
  for (const auto& f : schema.fields) {
    const auto* v = f.index ? f.index->vector() : nullptr;
    // The type id test must stay ahead of the unchecked cast below. A field with id 7 and list
    // size 768 yields key 7 with dimension 768; try_emplace keeps the first context if an id
    // repeats.
    if (!v || !f.data_type || f.data_type->id() != arrow::Type::FIXED_SIZE_LIST) continue;
    const auto dim = static_cast<uint64_t>(static_cast<const arrow::FixedSizeListType&>(*f.data_type).list_size());
    out.try_emplace(f.id.value, dim, v->rot_seed);
  }
  return out;
}

void strip_summary_centroids(std::vector<std::shared_ptr<const SuperfileEntry>>& entries,
                             const schema::TableSchema& schema) {
  const AdmitEncoders encoders = admit_encoders(schema);
  if (encoders.empty()) return;
  for (auto& e : entries) {
    // Another holder may be reading this entry: leave it whole.
    if (e.use_count() != 1) continue;
    // Entries are built mutable and shared as const; the sole owner may finish them.
    auto& entry = const_cast<SuperfileEntry&>(*e);
    for (auto& [field, summary] : entry.vector_summary) {
      auto enc = encoders.find(field);
      if (enc == encoders.end()) continue;
      for (auto& cell : summary.cells)
        if (matches(cell.clusters, enc->second)) (void)cell.clusters.strip_to_admit_codes(enc->second);
    }
  }
}

void prewarm_summary_admit_slabs(const std::vector<std::shared_ptr<const SuperfileEntry>>& entries,
                                 const schema::TableSchema& schema, runtime_bridge::CpuPool* pool) {
  const AdmitEncoders encoders = admit_encoders(schema);
  if (encoders.empty() || entries.empty()) return;
  // The lambda holds the local encoders by reference, so its work must finish before this function
  // returns. The range is split by entry, and cells of one entry are handled in sequence.
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size()), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) {
        for (const auto& [field, summary] : entries[i]->vector_summary) {
          auto enc = encoders.find(field);
          if (enc == encoders.end()) continue;
          for (const auto& cell : summary.cells)
            if (matches(cell.clusters, enc->second)) (void)cell.clusters.ensure_admit_codes(enc->second);
        }
      }
    });
  };
  runtime_bridge::CpuPool& p = pool ? *pool : runtime_bridge::default_pool();
  // A caller already on a pool thread runs the loop in place instead of submitting to the pool
  // from within it.
  if (p.on_pool()) body();
  else p.execute(body);
}

UserCentroidCache UserCentroidCache::from_parts(std::span<const std::shared_ptr<const part::ManifestPart>> parts,
                                                uint64_t snapshot_version) {
  UserCentroidCache c;
  c.version_ = snapshot_version;
  for (const auto& p : parts)
    for (const auto& e : p->superfiles)
      for (const auto& [field, summary] : e->vector_summary)
        for (const auto& cell : summary.cells) {
          if (cell.clusters.n_cent() == 0 || cell.clusters.stripped()) continue;
          // Each block is a separately owned copy, so one returned by cell() stays valid after the
          // cache is replaced.
          c.blocks_[{e->superfile_id, field}].emplace_back(
              cell.cell_id, std::make_shared<const std::vector<float>>(cell.clusters.to_fp32()));
        }
  return c;
}

UserCentroidCache::Block UserCentroidCache::cell(const SuperfileId& superfile, uint32_t field_id,
                                                 std::optional<uint32_t> cell_id) const {
  auto it = blocks_.find({superfile, field_id});
  if (it == blocks_.end()) return nullptr;
  // Two empty optionals compare equal, an empty one and a number do not: asking for 3 skips a
  // block without an id. Among repeated ids the first added wins.
  for (const auto& [id, block] : it->second)
    if (id == cell_id) return block;
  return nullptr;
}

VResult<std::vector<std::pair<uint32_t, float>>> exact_cell_distances(std::span<const float> query, Metric metric,
                                                                     const ClusterCentroids& centroids,
                                                                     std::span<const CellCandidateRef> candidates,
                                                                     std::span<const uint32_t> cell_table) {
  if (centroids.stripped())
    return unexpected(VectorError::invariant("exact cell distances need resident fp32 centroids"));
  if (query.size() != centroids.dim())
    return unexpected(VectorError::invariant("exact cell distances: query length vs centroid dimension"));
  std::vector<std::pair<uint32_t, float>> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    uint32_t cell;
    if (const auto* d = std::get_if<DirectCell>(&c)) {
      cell = d->cell;
    } else {
      // With a cell_table of {4, 9}, index 1 gives cell 9 and index 2 is refused. One bad
      // candidate fails the whole call, so no partial list comes back.
      const size_t i = std::get<CellTableIndex>(c).index;
      if (i >= cell_table.size())
        return unexpected(VectorError::invariant("exact cell distances: candidate index outside the cell table"));
      cell = cell_table[i];
    }
    KORVEL_TRY_ASSIGN(auto centroid, centroids.centroid(cell));
    out.emplace_back(cell, superfile::vector::distance(metric, query, centroid));
  }
  return out;
}

}  // namespace korvel::supertable::manifest
