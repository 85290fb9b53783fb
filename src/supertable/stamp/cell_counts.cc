/*
 * Counts one shard's documents per cell, from the manifest entry's vector summary when it can
 * answer and from the opened superfile otherwise. cell_doc_counts_for_entry tries
 * cell_doc_counts_from_summary first and falls back only on nullopt; an empty list is a real
 * answer, meaning that no cell is left to count. Both paths skip the cells of the superseded set
 * passed in, which superseded_cells_of can look up, and a null set skips nothing.
 */
#include "supertable/stamp/cell_counts.h"

#include <variant>

#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/stamp/log_target.h"
#include "supertable/table/supertable.h"
#include "utils/log.h"

namespace korvel::supertable::stamp {

namespace {

using error::BuildError;

bool superseded_cell(const std::set<uint32_t>* superseded, uint32_t cell) {
  return superseded && superseded->contains(cell);
}

// A shard that holds one cell: its hint (0 without one) with every document.
CellCounts single_cell(const manifest::SuperfileEntry& entry, const std::set<uint32_t>* superseded) {
  const uint32_t cell = entry.partition_hint ? static_cast<uint32_t>(*entry.partition_hint) : 0;
  if (superseded_cell(superseded, cell)) return {};
  return {{cell, static_cast<uint32_t>(entry.n_docs)}};
}

// The column the table's cells are drawn over: the cell strategy's, else the first
// declared vector column.
std::optional<std::string> cell_column(const table::SupertableInner& table, const manifest::ManifestSnapshot& snap) {
  // The strategy needs a local name because get_if returns a pointer into it, which is read on the
  // next line.
  const auto strategy = snap.get_partition_strategy();
  if (const auto* cell = std::get_if<manifest::list::VectorCell>(&strategy)) return cell->column;
  const auto& declared = table.options()->vector_columns;
  if (declared.empty()) return std::nullopt;
  return declared.front().column;
}

}  // namespace

// The result points into the manifest's own map, so that manifest must outlive every use of the
// pointer.
const std::set<uint32_t>* superseded_cells_of(const manifest::ManifestSnapshot& snapshot,
                                              const manifest::SuperfileEntry& entry) {
  const auto& m = snapshot.manifest();
  if (!m) return nullptr;
  auto it = m->superseded_cells.find(entry.superfile_id.value);
  return it == m->superseded_cells.end() ? nullptr : &it->second;
}

std::optional<CellCounts> cell_doc_counts_from_summary(const table::SupertableInner& table,
                                                       const manifest::SuperfileEntry& entry,
                                                       const std::set<uint32_t>* superseded) {
  const auto snap = table.current();
  const auto column = cell_column(table, *snap);
  if (!column) return std::nullopt;
  const auto field = snap->field_id(*column);
  if (!field) return std::nullopt;
  auto it = entry.vector_summary.find(*field);
  if (it == entry.vector_summary.end() || it->second.cells.empty()) return std::nullopt;
  const auto& cells = it->second.cells;
  // A single cell without an id makes the whole summary count as a one-cell shard: the cluster
  // counts are ignored and the entry's n_docs is used.
  for (const auto& c : cells)
    if (!c.cell_id) return single_cell(entry, superseded);
  CellCounts out;
  for (const auto& c : cells) {
    if (superseded_cell(superseded, *c.cell_id)) continue;
    // Summed in 64 bits so that overflow shows: two clusters of 3,000,000,000 give 6,000,000,000,
    // over the 32-bit limit, and the summary is refused, where a 32-bit sum would wrap to
    // 1,705,032,704. Superseded cells are skipped before this, so their counts cannot cause a
    // refusal.
    uint64_t sum = 0;
    for (uint32_t k : c.clusters.counts()) sum += k;
    if (sum > UINT32_MAX) return std::nullopt;
    out.emplace_back(*c.cell_id, static_cast<uint32_t>(sum));
  }
  return out;
}

Result<CellCounts, BuildError> cell_doc_counts_for_entry(const table::SupertableInner& table,
                                                         const manifest::SuperfileEntry& entry,
                                                         const std::set<uint32_t>* superseded) {
  if (auto counts = cell_doc_counts_from_summary(table, entry, superseded)) return std::move(*counts);
  log::warn(kTarget, "cell doc counts: no usable vector summary; opening the superfile",
            {{"superfile", entry.superfile_id.to_string()}});
  const auto& o = *table.options();
  if (!o.storage) return unexpected(BuildError::store("cell maintenance requires storage"));
  query::fanout::OpenTiers tiers{o.reader_cache, o.disk_cache, o.storage};
  auto reader = query::fanout::open_reader(tiers, entry, query::fanout::OpenMode::no_fill());
  if (!reader) {
    // Unsupported keeps its own kind so that callers can tell it from the other open failures,
    // which become store errors.
    if (reader.error().kind() == error::QueryError::Kind::Unsupported)
      return unexpected(BuildError::make(BuildError::Kind::Unsupported, reader.error().text()));
    return unexpected(BuildError::store(reader.error().to_string()));
  }
  const auto& vr = (*reader)->vector_reader();
  if (!vr) return unexpected(BuildError::store("IVF entry missing vector index"));
  if (vr->cell_ids().empty()) return single_cell(entry, superseded);
  CellCounts out;
  // Ids and columns pair up by position, and the loop ends with the shorter of the two lists.
  for (size_t j = 0; j < vr->cell_ids().size() && j < vr->columns().size(); ++j) {
    if (superseded_cell(superseded, vr->cell_ids()[j])) continue;
    out.emplace_back(vr->cell_ids()[j], vr->columns()[j]->n_docs);
  }
  return out;
}

}  // namespace korvel::supertable::stamp
