/*
 * Drives a split pass from a single scan: the counts and shard lists read at the start are kept
 * current in memory by folding each outcome into them, so the table is not scanned again between
 * commits. A bulk repack may come first, then batches follow until no candidate is left or the
 * split bound is reached. Cells drop out of the running as they enter the unsplittable or skipped
 * set. Split checks are persisted last, once the outcome of the cells is known. One entry point
 * relies on its caller holding the maintenance slot; the other takes the slot and refreshes the
 * handle before delegating.
 */
#include "supertable/split/split_pass.h"

#include "supertable/split/bulk_repack.h"

#include <fmt/format.h>

#include "memory/connection_memory_budget.h"
#include "storage/storage_provider.h"
#include "supertable/drain/maintenance_slot.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/commit_list_metadata.h"
#include "supertable/writer/commit_loop.h"
#include "utils/log.h"
#include "supertable/split/log_target.h"

namespace korvel::supertable::split {

namespace {
using manifest::list::VectorCell;
constexpr std::string_view kPassTarget = kWriterTarget;

// Reads the outcome by reference, so it has to run before the outcome is moved into the fold. A
// result without children is a cell left whole, not a rewrite.
void note_rewrites(const SplitBatchOutcome& outcome, std::set<uint32_t>& rewritten) {
  for (const auto& [cell, children] : outcome.results)
    if (children && rewritten_in_place(cell, *children)) rewritten.insert(cell);
}
}  // namespace

Result<SplitPassReport, BuildError> split_overflow_cells_held(const std::shared_ptr<table::SupertableInner>& hidden,
                                                              const SplitSettings& settings) {
  SplitPassReport report;
  const auto initial = hidden->current();
  // A snapshot without a list document answers with the options' strategy.
  const auto strategy = initial->get_partition_strategy();
  // The pointer looks into the local strategy object, which has to stay alive as long as it is
  // used. A table partitioned in another way returns with ran still false.
  const auto* vc = std::get_if<VectorCell>(&strategy);
  if (!vc) return report;
  report.ran = true;
  const uint64_t k = vc->clusters.n_cent(), dim = vc->clusters.dim();
  std::pair<CellCounts, CellParents> scanned;
  KORVEL_TRY_ASSIGN(scanned, scan_cell_parents(*hidden, *initial));
  auto& [counts, parents] = scanned;
  const SplitRule& rule = settings.rule;
  std::set<uint32_t> unsplittable, skipped, rewritten;
  uint64_t splits = 0;
  const auto known = initial->manifest() ? initial->manifest()->split_checks
                                         : std::map<uint32_t, manifest::list::CellSplitCheck>{};
  const SupersededCells* superseded = initial->manifest() ? &initial->manifest()->superseded_cells : nullptr;
  // Fingerprints of the cells that no earlier check covers. They are only candidates for a split
  // check until the end of the pass decides.
  std::map<uint32_t, uint64_t> fresh;
  if (rule.modality_d > 0.0 && !counts.empty()) {
    for (const auto& [cell, d] : counts) {
      // A check matters only from 128 documents up to the cap. With a cap of 500000, a cell of
      // 600000 is a candidate whatever an old check says, and one of 100 is never tested for
      // modes.
      if (d > rule.doc_cap || d < kModalityMinDocs) continue;
      const auto it = parents.find(cell);
      const uint64_t fp = cell_content_fingerprint(it == parents.end() ? manifest::EntryList{} : it->second, superseded,
                                                   cell, rule.modality_d);
      auto check = known.find(cell);
      if (check != known.end() && check->second.fingerprint == fp && check->second.version == kCheckVersion)
        unsplittable.insert(cell);
      else
        fresh[cell] = fp;
    }
  }
  // When a quarter of the grid or more needs a split, one repack takes the place of
  // many batch commits; the batches then take up what it left (children still over the
  // cap).
  auto candidates = split_candidates(counts, unsplittable, rule);
  // With a grid of 100 cells, 25 candidates take the bulk path and 24 go straight to the batches.
  if (!candidates.empty() && double(candidates.size()) >= 0.25 * double(k)) {
    auto outcome = split_repack_bulk(hidden, *initial, parents, std::move(candidates), settings);
    if (!outcome) return unexpected(std::move(outcome).error());
    ++report.batches;
    report.unreserved += outcome->unreserved;
    note_rewrites(*outcome, rewritten);
    apply_split_outcome_to_pass(std::move(*outcome), counts, unsplittable, parents, splits, rule);
  }

  for (;;) {
    // The bulk repack may already have passed the bound, and the unsigned subtraction would then
    // wrap to a huge allowance. A zero makes the selection return nothing, which ends the loop.
    const uint64_t max = splits > kMaxSplitsPerPass ? 0 : kMaxSplitsPerPass - splits;
    std::set<uint32_t> excluded = unsplittable;
    excluded.insert(skipped.begin(), skipped.end());
    auto batch = select_split_batch(counts, excluded, rule, dim, settings.budget_bytes, max);
    if (batch.empty()) break;
    uint64_t estimate = 0;
    for (uint32_t c : batch) estimate += split_cost_bytes(dim, counts.count(c) ? counts[c] : 0);
    std::optional<memory::Reservation> held;
    if (const auto& budget = hidden->options()->memory_budget) {
      auto r = budget->try_reserve(estimate);
      if (!r && batch.size() > 1) {
        // The front cell is the largest candidate, so shrinking keeps the one that needs the split
        // most. The dropped cells stay candidates for a later round.
        batch.resize(1);
        r = budget->try_reserve(split_cost_bytes(dim, counts[batch.front()]));
      }
      // One cell goes ahead unreserved: the selection already bounds its memory by the
      // split budget, and leaving it would keep an over-full cell unsplit for as long
      // as queries hold the connection's budget.
      if (r) {
        held.emplace(std::move(*r));
      } else {
        log::debug(kPassTarget, "cell split: budget denied; single split proceeds unreserved",
                   {{"cell", std::to_string(batch.front())}});
        ++report.unreserved;
      }
    }
    // Each commit can grow the grid and supersede shards, so every batch plans from the current
    // snapshot. With the initial one, the commit guard would refuse the second batch that follows
    // a real split.
    auto outcome = split_overflow_cell_batch(batch, settings, hidden, *hidden->current(), parents);
    // The reservation covers only the batch's own work; giving it back here frees the budget on
    // the error path and before the next selection alike.
    held.reset();
    if (!outcome) return unexpected(std::move(outcome).error());
    ++report.batches;
    // A cell the batch reported neither split nor unsplittable would be selected again
    // without end: it is set aside for this pass instead.
    std::set<uint32_t> reported;
    for (const auto& r : outcome->results) reported.insert(r.first);
    for (uint32_t c : batch)
      if (!reported.count(c)) {
        log::warn(kPassTarget, "cell split: batch reported no outcome for a cell; leaving it unsplit for this pass",
                  {{"cell", std::to_string(c)}});
        unsplittable.insert(c);
        skipped.insert(c);  // no split check is recorded for a cell nobody examined
      }
    note_rewrites(*outcome, rewritten);
    apply_split_outcome_to_pass(std::move(*outcome), counts, unsplittable, parents, splits, rule);
    // The bound is tested after the fold, so the splits of the last batch are counted in full
    // before the pass stops.
    if (splits >= kMaxSplitsPerPass) {
      log::warn(kPassTarget, fmt::format("cell split: hit per-optimize split bound ({}); over-cap cells remain and will "
                                     "converge on the next optimize",
                                     kMaxSplitsPerPass));
      break;
    }
  }
  report.splits = splits;
  if (splits > 0) {
    uint64_t over = 0, biggest = 0;
    for (const auto& [_, d] : counts) {
      over += d > rule.doc_cap;
      biggest = std::max(biggest, d);
    }
    log::debug(kPassTarget, "cell split pass done",
               {{"splits", std::to_string(splits)}, {"cells", std::to_string(counts.size())},
                {"over_cap", std::to_string(over)}, {"max_cell", std::to_string(biggest)},
                {"unsplittable", std::to_string(unsplittable.size())}});
  }
  report.rewritten = rewritten.size();
  // A rewritten cell was screened on its live rows and kept whole: under the modality
  // trigger it earns a check over the shard it is now held by.
  if (rule.modality_d > 0.0 && !rewritten.empty()) {
    // The superseded map has to be read again: the rewrite's commit changed it, and the shard list
    // still holds the old shards next to the new one. The older map would let those old shards
    // into the fingerprint, and the next pass would compute another value and test the cell again.
    const auto now = hidden->current();
    const SupersededCells* after = now->manifest() ? &now->manifest()->superseded_cells : nullptr;
    for (uint32_t cell : rewritten)
      if (auto it = parents.find(cell); it != parents.end())
        fresh[cell] = cell_content_fingerprint(it->second, after, cell, rule.modality_d);
  }
  std::map<uint32_t, manifest::list::CellSplitCheck> checks;
  for (const auto& [cell, fp] : fresh) {
    const uint64_t d = counts.count(cell) ? counts[cell] : 0;
    // A cell set aside because its batch said nothing about it is unsplittable too, hence the
    // separate test on skipped. A cell still over the cap gets no check, as it must come up again.
    if (d <= rule.doc_cap && unsplittable.count(cell) && !skipped.count(cell)) checks[cell] = {fp, kCheckVersion};
  }
  // Without storage there is no list document to persist to, so the checks are dropped and the
  // report keeps zero.
  if (hidden->options()->storage && !checks.empty()) {
    writer::CommitListMetadata metadata;
    metadata.split_checks = checks;
    KORVEL_TRY(writer::persist_list_metadata(hidden, std::move(metadata)));
    report.checks = checks.size();
  }
  return report;
}

Result<SplitPassReport, BuildError> split_overflow_cells(const table::Supertable& hidden, const SplitSettings& settings) {
  const auto& inner = hidden.inner();
  const auto& storage = inner->options()->storage;
  // The slot is keyed by the storage location, or by the address of the table state when there is
  // no storage. It is held in a local, so it stays taken until the pass returns.
  auto slot = drain::MaintenanceSlot::try_take(storage ? drain::maintenance_location(*storage)
                                                       : fmt::format("{}", fmt::ptr(inner.get())));
  if (!slot) return SplitPassReport{};
  // Refreshing only after the slot is taken lets the pass start from what the previous holder
  // committed.
  if (auto r = writer::refresh_inner_state(*inner); !r) return unexpected(r.error().into_build_error());
  return split_overflow_cells_held(inner, settings);
}

}  // namespace korvel::supertable::split
