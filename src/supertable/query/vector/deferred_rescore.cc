/*
 * Scores deferred cells in two passes over a shrinking list. The first pass reads each cell's
 * block from the centroid section and scores it into the caller's output; cells it finds no block
 * for, or whose scoring reports false, move to a kept list. The second pass tries the kept cells
 * against the snapshot's cached full-part centroids. Whatever is left after that becomes one
 * error, so success means the list ran empty. Failing to obtain either source is only logged and
 * yields null, which leaves its cells to the next step.
 */
#include "supertable/query/vector/deferred_rescore.h"

#include <fmt/format.h>

#include "runtime_metrics/op_stats.h"
#include "supertable/manifest/centroid_summaries.h"
#include "supertable/manifest/list/partition_strategy.h"
#include "supertable/table/supertable_reader.h"
#include "utils/log.h"
#include "supertable/query/vector/log_target.h"

namespace korvel::supertable::query::vector {

namespace {

std::string optional_cell(std::optional<uint32_t> c) { return c ? fmt::format("Some({})", *c) : "None"; }

// The full parts' fp32 blocks of the snapshot (loaded once per manifest id); none where
// they hold no more than the snapshot, or after a failed load, which is logged.
std::shared_ptr<const manifest::UserCentroidCache> user_centroids_or_warn(const manifest::ManifestSnapshot& snap) {
  auto got = snap.user_centroids_for_rescore();
  if (got) return std::move(*got);
  log::warn(kTarget, fmt::format("[supertable] full-part centroid hydration unavailable ({}); falling back to "
                                 "per-superfile centroid reads",
                                 got.error().to_string()));
  return nullptr;
}

}  // namespace

std::shared_ptr<const slow_vector_state::CentroidSection> centroid_section(const table::SupertableReader& reader) {
  const auto& snap = *reader.snapshot();
  const auto& m = snap.manifest();
  const auto& options = snap.superfile_list().options;
  // A null here means the section pass is skipped, not that the query fails;
  // rescore_deferred_cells then hands every cell to the full parts.
  if (!m || !m->slow_vector_state_centroids || !options || !options->storage) return nullptr;
  const auto& ref = *m->slow_vector_state_centroids;
  const auto& cache = options->centroid_sections;
  const auto& entries = snap.superfile_list().superfiles;
  // With a section slot in the options the lookup goes through its mutex and shared section;
  // without one, each call fetches anew.
  auto got = cache ? slow_vector_state::shared_centroid_section(cache->mutex, cache->section, *options->storage, ref,
                                                                entries, options->scratch_root)
                   : slow_vector_state::CentroidSection::fetch(*options->storage, ref, entries, options->scratch_root);
  if (got) return *got;
  log::warn(kTarget,
            fmt::format("centroid section unavailable ({}); deferred rescores will fail unless the parts cache covers "
                        "their cells",
                        got.error().to_string()),
            {{"uri", ref.uri}});
  return nullptr;
}

Result<void, QueryError> rescore_deferred_cells(const table::SupertableReader& reader,
                                                const manifest::EntryList& superfiles, std::string_view column,
                                                std::span<const float> query,
                                                std::vector<DeferredCellRescore> deferred,
                                                std::vector<FineCandidate>& out, Metric metric) {
  const auto& snap = *reader.snapshot();
  const auto field = snap.field_id(column);
  if (!field || deferred.empty()) return {};
  const auto stats = runtime_metrics::op_stats::current();
  // Both passes index superfiles by this position without a check, so all positions are tested
  // before any read or append. With 3 superfiles listed, position 3 is refused.
  for (const auto& d : deferred)
    if (d.superfile_pos >= superfiles.size())
      return unexpected(QueryError::internal(fmt::format("deferred cell names superfile position {} past the {} listed",
                                                         d.superfile_pos, superfiles.size())));
  std::vector<DeferredCellRescore> kept;
  if (auto section = centroid_section(reader)) {
    uint64_t reads = 0;
    std::vector<float> scratch;
    auto [failure, cpu] = runtime_metrics::op_stats::timed_section([&]() -> std::optional<std::string> {
      for (const auto& d : deferred) {
        // The scratch buffer is shared by all reads of the loop, so each block is scored before
        // the next read. The result has two levels: an error ends the pass, while an empty value
        // only means the section has no block for this cell.
        auto block = section->read_cell_view(superfiles[d.superfile_pos]->superfile_id, *field, d.cell, scratch);
        if (!block) return block.error().to_string();
        if (!*block) {
          kept.push_back(d);
          continue;
        }
        // Counts blocks obtained, including one whose scoring then returns false and sends the
        // cell on to the full parts.
        ++reads;
        if (!score_cell_fp32(superfiles, *field, d, **block, query, metric, out)) kept.push_back(d);
      }
      return std::nullopt;
    });
    // Recorded before the failure is returned, so a pass that stops midway still reports its reads
    // and CPU time. Candidates appended by then stay in the output.
    if (stats) {
      stats->planned_read_ranges.fetch_add(reads);
      stats->kernel_cpu_ns.fetch_add(cpu);
    }
    if (failure) return unexpected(QueryError::internal("centroid section spill read: " + *failure));
  } else {
    kept = std::move(deferred);
  }
  // Returning here avoids asking for the full parts when the section covered everything.
  if (kept.empty()) return {};
  if (auto cache = user_centroids_or_warn(snap)) {
    std::vector<DeferredCellRescore> left;
    auto [unused, cpu] = runtime_metrics::op_stats::timed_section([&] {
      for (const auto& d : kept) {
        auto block = cache->cell(superfiles[d.superfile_pos]->superfile_id, *field, d.cell);
        // The null test must come first, as the block is dereferenced in the same condition.
        if (!block || !score_cell_fp32(superfiles, *field, d, *block, query, metric, out)) left.push_back(d);
      }
      return 0;
    });
    (void)unused;
    if (stats) stats->kernel_cpu_ns.fetch_add(cpu);
    kept = std::move(left);
  }
  if (kept.empty()) return {};
  // Only the first uncovered cell is named, with the count of all. If 5 cells are deferred, the
  // section scores 3 and the parts 1, the message reports 1.
  const auto& first = kept.front();
  return unexpected(QueryError::internal(fmt::format(
      "deferred admit rescore: no manifest-published fp32 covers superfile {} column {} cell {} ({} cell(s) "
      "uncovered) — the centroid section / full parts must cover every stripped summary cell",
      superfiles[first.superfile_pos]->superfile_id.to_string(), column, optional_cell(first.cell), kept.size())));
}

}  // namespace korvel::supertable::query::vector
