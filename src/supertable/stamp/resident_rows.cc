/*
 * Counts and gathers the rows of one vector column across the superfiles of a snapshot. Both
 * passes take their shard list from resident_entries; the count then reads totals from each
 * shard's open reader, while the gathering loads rows cell by cell into one accumulator. That
 * accumulator is shared by all shards, so its set of seen ids and its running index carry across
 * shard and cell borders. The gathered plane is later turned into a scorer or raw bytes, which can
 * be done once because it empties the plane. The first failed read ends either pass with a
 * BuildError.
 */
#include "supertable/stamp/resident_rows.h"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/drain/cell_rows.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/stamp/cell_counts.h"
#include "supertable/table/supertable.h"
#include "utils/int128.h"

namespace korvel::supertable::stamp {

namespace {

namespace sv = superfile::vector;
using error::BuildError;

Result<query::fanout::ReaderPtr, BuildError> open_shard(const table::SupertableInner& hidden,
                                                        const manifest::SuperfileEntry& entry) {
  const auto& o = *hidden.options();
  query::fanout::OpenTiers tiers{o.reader_cache, o.disk_cache, o.storage};
  auto r = query::fanout::open_reader(tiers, entry, query::fanout::OpenMode::no_fill());
  if (!r) return unexpected(BuildError::store(r.error().to_string()));
  return *r;
}

// One shard's rows as the region holds them under `column`.
uint64_t region_rows(const sv::reader::VectorReader& vr, const std::string& name, const std::set<uint32_t>* superseded) {
  // A shard without the column adds nothing and is not an error.
  if (!vr.column_index().contains(name)) return 0;
  // With nothing superseded, or no cells to tell apart, the region's total stands.
  if (!superseded || superseded->empty() || vr.cell_ids().empty()) return vr.n_docs();
  uint64_t n = 0;
  // Cell ids and columns are matched by position, and an id without a column adds nothing. Cells
  // 3, 5 and 9 with 10, 20 and 30 rows give 40 when cell 5 is superseded.
  for (size_t j = 0; j < vr.cell_ids().size(); ++j)
    if (!superseded->contains(vr.cell_ids()[j]) && j < vr.columns().size()) n += vr.columns()[j]->n_docs;
  return n;
}

// Appends the kept rows of one shard to the id list and the plane.
struct Gathering {
  // Unset keeps every row; 0 keeps only the first.
  std::optional<uint64_t> stride;
  uint64_t dim = 0;
  bool adaptive = false;
  std::string column;
  // Index of the next row not seen before, over all shards and cells. Repeated ids do not advance
  // it.
  uint64_t counter = 0;
  std::set<UInt128> seen;
  std::vector<UInt128> ids;
  // Either `codes` or `values` is filled, never both, as `adaptive` decides.
  std::vector<uint8_t> codes;
  std::vector<float> values;
  // Must be sized to `dim` before the first row, because its length sets how many dimensions are
  // decoded.
  std::vector<float> scratch;

  // A stride of 3 keeps rows 0, 3 and 6. Zero has its own branch, since a remainder by zero is
  // undefined.
  bool kept() const {
    if (!stride) return true;
    return *stride == 0 ? counter == 0 : counter % *stride == 0;
  }

  Result<void, BuildError> add(const sv::MaterializedIvfRow& r) {
    const auto& row = r.row;
    // Checked before anything is recorded. The decoder reads 2 x dim bytes unchecked, and
    // GatheredPlane::rows derives the row count from the buffer's length, so one odd row would
    // shift all that follow.
    if (row.codes.size() != 2 * dim)
      return unexpected(BuildError::store(fmt::format("vector index: Sq16 row length {} != dim*2 ({}) on column `{}`",
                                                      row.codes.size(), 2 * dim, column)));
    // A boundary replica of a row already gathered would be a second node for it.
    if (!seen.insert(r.stable_id).second) return {};
    // Recorded before the stride test, so a strided pass still lists every id; the full build
    // takes its ids from that list.
    ids.push_back(r.stable_id);
    if (kept()) {
      if (!adaptive) {
        codes.insert(codes.end(), row.codes.begin(), row.codes.end());
      } else {
        // The decoder reads `dim` entries of scale and offset without a bounds check. A longer
        // ruler is accepted and its tail ignored.
        if (!row.scale || !row.offset || row.scale->size() < dim || row.offset->size() < dim)
          return unexpected(BuildError::store(
              fmt::format("vector index: sq16_adaptive row of column `{}` carries a ruler shorter than dim {}", column,
                          dim)));
        decode_adaptive_row_into(row, scratch);
        values.insert(values.end(), scratch.begin(), scratch.end());
      }
    }
    // Advances for skipped rows too. If only kept rows counted, a stride of 2 would stop at index
    // 1 and never keep another row.
    ++counter;
    return {};
  }
};

Result<void, BuildError> gather_shard(const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot,
                                      const manifest::EntryPtr& entry, Gathering& g) {
  const auto* superseded = superseded_cells_of(snapshot, *entry);
  KORVEL_TRY_ASSIGN(auto counts, cell_doc_counts_for_entry(hidden, *entry, superseded));
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [cell, n] : counts) {
    if (n == 0) continue;
    // Only this shard's entry is passed. The loaded rows go out of scope after each cell, so the
    // accumulator alone grows with the table.
    KORVEL_TRY_ASSIGN(auto rows, drain::load_cell_rows(hidden, g.column, cell, {entry}, now));
    for (const auto& r : rows.rows) KORVEL_TRY(g.add(r));
  }
  return {};
}

}  // namespace

Result<manifest::EntryList, BuildError> resident_entries(const manifest::ManifestSnapshot& snapshot) {
  const auto strategy = snapshot.get_partition_strategy();
  if (std::holds_alternative<manifest::list::VectorCell>(strategy)) return snapshot.superfile_list().superfiles;
  auto entries = snapshot.get_all_superfiles_loaded();
  if (!entries) return unexpected(BuildError::store(entries.error().to_string()));
  return std::move(*entries);
}

// A code takes two bytes and a float is one element, so at dim 768 one row is 1536 bytes or 768
// floats. A dim of 0 gives 0 instead of dividing by zero.
uint64_t GatheredPlane::rows(uint64_t dim) const {
  if (dim == 0) return 0;
  if (const auto* f = std::get_if<std::vector<float>>(&rows_data)) return f->size() / dim;
  return std::get<std::vector<uint8_t>>(rows_data).size() / (2 * dim);
}

Result<sv::Sq16Scorer, BuildError> GatheredPlane::into_scorer(uint64_t dim, uint64_t rows, sv::Metric metric) && {
  auto s = is_fp32()
               ? sv::Sq16Scorer::from_fp32_metric(std::get<std::vector<float>>(rows_data), dim, rows, metric)
               : sv::Sq16Scorer::fixed(sv::SharedBytes(std::move(std::get<std::vector<uint8_t>>(rows_data))), dim, rows);
  // Emptied before the result is checked, so the plane is used up even on failure. It then counts
  // as a code plane with no rows.
  rows_data = std::vector<uint8_t>{};
  if (!s) return unexpected(BuildError::store(s.error().to_string()));
  return std::move(*s);
}

std::vector<uint8_t> GatheredPlane::expect_codes() && {
  auto* codes = std::get_if<std::vector<uint8_t>>(&rows_data);
  // Only the flat build asks, and it always gathers a cosine plane.
  if (!codes) return {};
  return std::move(*codes);
}

// Two roundings (no fused multiply-add), so a row decodes to the same floats on every
// machine.
__attribute__((optimize("fp-contract=off"))) void decode_adaptive_row_into(const sv::EncodedCellRow& row,
                                                                           std::span<float> out) {
  const float* scale = row.scale->data();
  const float* offset = row.offset->data();
  const uint8_t* codes = row.codes.data();
  for (size_t d = 0; d < out.size(); ++d) {
    // The low byte comes first: bytes 0x34 0x12 make 0x1234, which is 4660. With scale 0.5 and
    // offset -1 the value is 2330, then 2329.
    const uint16_t code = static_cast<uint16_t>(codes[2 * d] | (codes[2 * d + 1] << 8));
    const float scaled = static_cast<float>(code) * scale[d];
    out[d] = scaled + offset[d];
  }
}

// Counts rows, not distinct ids, so a row replicated in two cells counts twice here but is
// gathered once.
Result<uint64_t, BuildError> count_hnsw_rows(const table::SupertableInner& hidden,
                                             const manifest::ManifestSnapshot& snapshot, const std::string& column) {
  KORVEL_TRY_ASSIGN(auto entries, resident_entries(snapshot));
  const auto field = snapshot.field_id(column);
  uint64_t total = 0;
  for (const auto& e : entries) {
    KORVEL_TRY_ASSIGN(auto reader, open_shard(hidden, *e));
    const auto& vr = reader->vector_reader();
    if (!vr) continue;
    // A shard may hold the column under another name, which is looked up by field id; without an
    // id the given name is used.
    const std::string name = field ? reader->column_alias(field, column) : column;
    total += region_rows(*vr, name, superseded_cells_of(snapshot, *e));
  }
  return total;
}

Result<std::optional<GatheredRows>, BuildError> gather_sq16_rows(const table::SupertableInner& hidden,
                                                                 std::optional<uint64_t> stride,
                                                                 const manifest::ManifestSnapshot& snapshot,
                                                                 const std::string& column, uint64_t dim,
                                                                 uint64_t expected_rows, bool adaptive) {
  KORVEL_TRY_ASSIGN(auto entries, resident_entries(snapshot));
  Gathering g;
  g.stride = stride;
  g.dim = dim;
  g.adaptive = adaptive;
  g.column = column;
  g.scratch.assign(dim, 0.0f);
  // Only a size hint; more or fewer rows are fine.
  g.ids.reserve(expected_rows);
  for (const auto& e : entries) KORVEL_TRY(gather_shard(hidden, snapshot, e, g));
  // Testing the ids is enough: row 0 is kept under any stride, so a non-empty id list means a
  // non-empty plane.
  if (g.ids.empty()) return std::optional<GatheredRows>{};
  GatheredRows out;
  out.ids = std::move(g.ids);
  if (adaptive) out.plane.rows_data = std::move(g.values);
  else out.plane.rows_data = std::move(g.codes);
  return std::optional<GatheredRows>(std::move(out));
}

}  // namespace korvel::supertable::stamp
