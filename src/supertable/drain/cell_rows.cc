/*
 * Reads vector rows back out of superfiles, for draining user superfiles and for maintaining the
 * cells of existing shards. Each loader fetches the table's deletions, opens a reader, and then
 * takes one of two routes: packed multi-cell files are read cell by cell, single-column files in
 * local row order with missing stable ids filled in. Deletions are kept as local row numbers, so
 * they are either tested against a row's position in its file or first turned into stable ids
 * through the id column. The row and flat variants of a loader choose the same rows and differ in
 * the form they return. Any failed read, damaged row id or missing index fails the whole load, so
 * a caller does not get a partial result without an error or a cleared flag.
 */
#include "supertable/drain/cell_rows.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/query/superfile_hit.h"
#include "supertable/table/supertable.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/int128.h"

namespace korvel::supertable::drain {

namespace {

using ReaderPtr = query::fanout::ReaderPtr;
using Bitmap = std::shared_ptr<const tombstones::RowBitmap>;

// Sorting, removing duplicates and the binary search for deleted ids all compare StableId values.
// Converting in one place keeps ids from vector rows and ids from the id column in the same order.
StableId signed_id(UInt128 v) { return static_cast<StableId>(v); }

Result<ReaderPtr, BuildError> open_whole(const table::SupertableInner& table, const manifest::SuperfileEntry& entry) {
  const auto& o = *table.options();
  query::fanout::OpenTiers tiers{o.reader_cache, o.disk_cache, o.storage};
  auto r = query::fanout::open_compaction_input(tiers, entry);
  if (!r) return unexpected(BuildError::store(r.error().to_string()));
  return *r;
}

// Opens through the cache tiers in no-fill mode, unlike open_whole, which asks for a compaction
// input.
Result<ReaderPtr, BuildError> open_tiered(const table::SupertableInner& table, const manifest::SuperfileEntry& entry) {
  const auto& o = *table.options();
  query::fanout::OpenTiers tiers{o.reader_cache, o.disk_cache, o.storage};
  auto r = query::fanout::open_reader(tiers, entry, query::fanout::OpenMode::no_fill());
  if (!r) {
    // Unsupported keeps its own kind so that callers can tell it from a storage failure; every
    // other kind becomes a store error.
    if (r.error().kind() == error::QueryError::Kind::Unsupported)
      return unexpected(BuildError::make(BuildError::Kind::Unsupported, r.error().text()));
    return unexpected(BuildError::store(r.error().to_string()));
  }
  return *r;
}

// The deleted local rows of `entry` as the table's tombstone view has them; null when
// the table keeps no sidecars.
Result<Bitmap, BuildError> deleted_bitmap(const table::SupertableInner& table, const manifest::SuperfileEntry& entry,
                                          Instant now) {
  // A null bitmap stands for "nothing deleted", and holds() and bitmap_rows() accept it as such. A
  // failed fetch is an error instead, since treating it as null would bring deleted rows back to
  // life.
  const auto& cache = table.tombstone_cache();
  if (!cache) return Bitmap{};
  auto got = cache->fetch_sidecar(entry.superfile_id, now, false);
  // The cache's text already names the superfile: "tombstone sidecar refresh failed for {}: {}".
  if (!got) return unexpected(BuildError::store(got.error().to_string()));
  return got->deleted;
}

bool holds(const Bitmap& b, uint32_t row) { return b && b->contains(row); }

// A user superfile's whole reader, with the rows deleted from it as of `now`.
Result<std::pair<Bitmap, ReaderPtr>, BuildError> open_user_source(const table::SupertableInner& table,
                                                                  const manifest::SuperfileEntry& entry, Instant now) {
  // The deletions are fetched first, so a failing sidecar costs no open of the superfile.
  KORVEL_TRY_ASSIGN(auto deleted, deleted_bitmap(table, entry, now));
  KORVEL_TRY_ASSIGN(auto reader, open_whole(table, entry));
  if (!reader->vector_reader()) return unexpected(BuildError::store("user superfile missing vector index"));
  return std::pair{std::move(deleted), std::move(reader)};
}

// Appends `more` to `to`: the first batch is taken whole, later ones grow `to` once each.
void append_rows(std::vector<Row>& to, std::vector<Row>&& more) {
  if (to.empty()) {
    to = std::move(more);
    return;
  }
  to.reserve(to.size() + more.size());
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Joins the two 64-bit halves of the decimal into one 128-bit id: a high half of 1 and a low half
// of 5 give 2^64 + 5.
StableId decimal_at(const arrow::Decimal128Array& a, int64_t i) {
  arrow::Decimal128 d(a.GetValue(i));
  return static_cast<StableId>((static_cast<UInt128>(static_cast<uint64_t>(d.high_bits())) << 64) |
                               d.low_bits());
}

// The stable ids of local rows `rows` (any order), read from the id column.
Result<std::vector<StableId>, BuildError> ids_of_rows(const superfile::reader::SuperfileReader& reader,
                                                      const std::vector<uint32_t>& rows) {
  // The result must line up with `rows` by position, because single_source_rows pairs the two by
  // index. An empty request returns without touching the file.
  if (rows.empty()) return std::vector<StableId>{};
  auto batch = reader.take_by_local_doc_ids(rows, {reader.id_column()});
  if (!batch) return unexpected(BuildError::store(batch.error().to_string()));
  // The type is checked before the static_cast below, which does no check of its own.
  if ((*batch)->num_columns() == 0 || (*batch)->column(0)->type_id() != arrow::Type::DECIMAL128)
    return unexpected(BuildError::store("_id column missing"));
  const auto& a = static_cast<const arrow::Decimal128Array&>(*(*batch)->column(0));
  std::vector<StableId> out;
  out.reserve(static_cast<size_t>(a.length()));
  for (int64_t i = 0; i < a.length(); ++i) out.push_back(decimal_at(a, i));
  return out;
}

std::vector<uint32_t> bitmap_rows(const Bitmap& b) {
  std::vector<uint32_t> out;
  if (!b) return out;
  // toUint32Array writes cardinality() values into the buffer without knowing its size, so the
  // vector has to be sized first.
  out.resize(b->cardinality());
  b->toUint32Array(out.data());
  return out;
}

// Rows of a packed (multi-cell) user superfile and the cell of each: first copy of each
// stable id wins, then the deleted ids go, then ascending id order with fresh local ids.
Result<std::pair<std::vector<Row>, std::vector<uint32_t>>, BuildError> packed_source_rows(
    const superfile::reader::SuperfileReader& reader, std::string_view column, const Bitmap& deleted,
    superfile::vector::LocalRowRange range) {
  // No cell list is given, so the rows of all cells within `range` are read. Duplicates are
  // therefore found only inside that range; copies of an id that fall into different ranges are
  // left to the caller.
  auto cells = reader.vector_reader()->fetch_materialized_cells_rows(std::nullopt, range);
  if (!cells)
    return unexpected(
        BuildError::store(fmt::format("drain materialize: multi-cell column '{}' missing Sq8Residual index", column)));
  // Ordered by (stable id, position) keys and moved once: what a stable sort of the
  // rows would give, without moving each row several times.
  struct Key {
    // `at` is the row's position across all cells in reading order. It breaks ties between equal
    // ids and is also the index into `all`.
    StableId id;
    uint32_t at, cell;
  };
  size_t total = 0;
  for (const auto& c : *cells) total += c.second.size();
  // These pointers lead into `cells`, which must stay alive and unchanged in size until the rows
  // are moved out at the end.
  std::vector<Row*> all;
  std::vector<Key> keys;
  all.reserve(total);
  keys.reserve(total);
  for (auto& [cell, cell_rows] : *cells)
    for (auto& r : cell_rows) {
      keys.push_back({signed_id(r.stable_id), uint32_t(all.size()), cell});
      all.push_back(&r);
    }
  // The tie on `at` puts the earliest copy first, and unique keeps the first of each run. Ids 7,
  // 3, 7 at positions 0, 1, 2 sort to (3,1), (7,0), (7,2), and (7,2) is dropped.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.id != b.id ? a.id < b.id : a.at < b.at; });
  keys.erase(std::unique(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.id == b.id; }), keys.end());
  if (deleted && !deleted->isEmpty()) {
    std::vector<StableId> gone;
    // Deletion goes by stable id and not by position, because an id may have copies in several
    // cells while the bitmap names local rows. Testing positions alone could let another copy of a
    // deleted row through. The whole bitmap is resolved, even when `range` is narrow.
    KORVEL_TRY_ASSIGN(gone, ids_of_rows(reader, bitmap_rows(deleted)));
    std::sort(gone.begin(), gone.end());
    std::erase_if(keys, [&](const Key& k) { return std::binary_search(gone.begin(), gone.end(), k.id); });
  }
  std::pair<std::vector<Row>, std::vector<uint32_t>> out;
  out.first.reserve(keys.size());
  out.second.reserve(keys.size());
  for (const Key& k : keys) {
    Row& r = *all[k.at];
    // The row's number becomes its place in the output, so after this it no longer names a row of
    // the source file.
    r.local_row_id = static_cast<uint32_t>(out.first.size());
    out.first.push_back(std::move(r));
    out.second.push_back(k.cell);
  }
  return out;
}

// The rows of a packed user superfile flat, chosen and numbered as packed_source_rows
// chooses and numbers them, and the cell of each.
Result<std::pair<superfile::vector::FlatIvfRows, std::vector<uint32_t>>, BuildError> packed_source_flat(
    const superfile::reader::SuperfileReader& reader, std::string_view column, const Bitmap& deleted,
    superfile::vector::LocalRowRange range) {
  auto cells = reader.vector_reader()->fetch_flat_cells_rows(range);
  if (!cells)
    return unexpected(
        BuildError::store(fmt::format("drain materialize: multi-cell column '{}' missing Sq8Residual index", column)));
  struct Key {
    // `at` orders the copies of one id across all blocks, while `block` and `row` say where to
    // copy the kept one from.
    StableId id;
    uint32_t at, block, row;
  };
  std::vector<Key> keys;
  // The rulers of all blocks are joined into one list, and a shift is the number of rulers in the
  // blocks before. Blocks with 2, 3 and 1 rulers get shifts 0, 2 and 5.
  std::vector<uint32_t> shifts;
  uint32_t at = 0, rulers = 0;
  for (uint32_t b = 0; b < cells->size(); ++b) {
    const auto& rows = (*cells)[b].second;
    shifts.push_back(rulers);
    rulers += uint32_t(rows.rulers.size());
    for (uint32_t i = 0; i < rows.size(); ++i) keys.push_back({signed_id(rows.ids[i]), at++, b, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.id != b.id ? a.id < b.id : a.at < b.at; });
  keys.erase(std::unique(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.id == b.id; }), keys.end());
  if (deleted && !deleted->isEmpty()) {
    std::vector<StableId> gone;
    KORVEL_TRY_ASSIGN(gone, ids_of_rows(reader, bitmap_rows(deleted)));
    std::sort(gone.begin(), gone.end());
    std::erase_if(keys, [&](const Key& k) { return std::binary_search(gone.begin(), gone.end(), k.id); });
  }
  std::pair<superfile::vector::FlatIvfRows, std::vector<uint32_t>> out;
  auto& flat = out.first;
  if (!cells->empty()) {
    flat.dim = cells->front().second.dim;
    flat.rabitq_len = cells->front().second.rabitq_len;
  }
  for (const auto& [cell, rows] : *cells) {
    if (rows.dim != flat.dim || (rows.size() > 0 && rows.rabitq_len != flat.rabitq_len))
      return unexpected(BuildError::store(fmt::format("drain materialize: cell {} of column '{}' holds rows of another "
                                                      "shape",
                                                      cell, column)));
    // The rulers of every block go in, even if all its rows were dropped above, because the shifts
    // count them. They must also go in block order for the same reason.
    flat.rulers.insert(flat.rulers.end(), rows.rulers.begin(), rows.rulers.end());
  }
  flat.reserve(keys.size());
  out.second.reserve(keys.size());
  for (const Key& k : keys) {
    flat.push_row((*cells)[k.block].second, k.row, shifts[k.block]);
    // push_row has already added the row, so size() - 1 is its own index and the first row gets 0.
    // This replaces the local id it had in the source.
    flat.local_ids.back() = static_cast<uint32_t>(flat.size() - 1);
    out.second.push_back((*cells)[k.block].first);
  }
  return out;
}

// Rows of a single-subsection column in local row order; missing inline ids come from
// the entry's dense id range or the id column.
Result<std::vector<Row>, BuildError> single_source_rows(const superfile::reader::SuperfileReader& reader,
                                                        const manifest::SuperfileEntry& entry, std::string_view column,
                                                        const Bitmap& deleted, superfile::vector::LocalRowRange range = {}) {
  const auto& vr = *reader.vector_reader();
  const std::string missing = fmt::format("IVF maintenance: column '{}' missing Sq8Residual index", column);
  auto it = vr.column_index().find(std::string(column));
  if (it == vr.column_index().end()) return unexpected(BuildError::store(missing));
  auto got = vr.fetch_materialized_cell_rows_at(it->second, range);
  if (!got) return unexpected(BuildError::store(missing));
  std::vector<Row> rows;
  // Deleted rows leave here, before ids are looked up, so no id is read for a row that is then
  // thrown away.
  KORVEL_TRY_ASSIGN(rows, rows_in_local_order(std::move(*got), reader.n_docs(),
                                              [&](uint32_t row) { return holds(deleted, row); }, range));
  // A stable id of 0 means that the row carries none inline. Only such rows are looked up.
  std::vector<uint32_t> need;
  for (const auto& r : rows)
    if (r.stable_id == 0) need.push_back(r.local_row_id);
  if (!need.empty()) {
    std::vector<StableId> ids;
    // The entry's dense id range saves a read of the id column; the column is used when that gives
    // no answer.
    if (auto dense = query::dense_stable_ids(entry, need)) {
      ids = std::move(*dense);
    } else {
      KORVEL_TRY_ASSIGN(ids, ids_of_rows(reader, need));
    }
    size_t j = 0;
    // Visits the rows without an id in the same order in which `need` was filled, so ids[j]
    // belongs to the j-th of them. A change to one loop's condition has to be made in the other
    // too.
    for (auto& r : rows)
      if (r.stable_id == 0) {
        r.stable_id = static_cast<UInt128>(ids[j++]);
        // The id is held twice, in the Row and in the encoded row inside it, and both have to
        // agree.
        r.row.stable_id = r.stable_id;
      }
  }
  return rows;
}

}  // namespace

Result<std::vector<Row>, BuildError> rows_in_local_order(std::vector<Row> rows, uint64_t n_docs,
                                                         const std::function<bool(uint32_t)>& deleted,
                                                         superfile::vector::LocalRowRange range) {
  // Clamps the range to the documents and keeps last from falling below first. With 100 documents,
  // an open range from 40 gives 60 slots, and a range [120, 130) gives none.
  const uint64_t first = std::min(range.first, n_docs), last = std::max(first, std::min(range.last, n_docs));
  // Each slot holds the index in `rows` of its local row, so a row moves once, straight
  // into its place.
  constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<uint32_t> slots(last - first, kEmpty);
  size_t kept = 0;
  // A row outside the superfile's documents, or a second row for one document, is a
  // damaged region: dropping or overwriting it would lose a row without a trace.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (r.local_row_id >= n_docs)
      return unexpected(BuildError::store(
          fmt::format("IVF maintenance: local doc id {} out of range ({} ids)", r.local_row_id, n_docs)));
    if (!range.holds(r.local_row_id))
      return unexpected(BuildError::store(fmt::format("IVF maintenance: local doc id {} outside the rows read [{}, {})",
                                                      r.local_row_id, range.first, range.last)));
    // The two checks above come first, so the id is known to lie within the documents and the
    // range. That makes both this lookup and the slot index below valid.
    if (deleted(r.local_row_id)) continue;
    auto& slot = slots[r.local_row_id - first];
    if (slot != kEmpty)
      return unexpected(BuildError::store(
          fmt::format("IVF maintenance: local doc id {} appears twice ({} ids)", r.local_row_id, n_docs)));
    slot = static_cast<uint32_t>(i);
    ++kept;
  }
  // Emitting in slot order gives ascending local rows. For rows 5, 3, 4 in range [3, 6) with 4
  // deleted, the slots are 1, empty, 0, and the output is row 3, then row 5.
  std::vector<Row> out;
  out.reserve(kept);
  for (uint32_t s : slots)
    if (s != kEmpty) out.push_back(std::move(rows[s]));
  return out;
}

Result<SourceRows, BuildError> load_source_rows(const table::SupertableInner& table,
                                                const manifest::SuperfileEntry& entry, std::string_view column,
                                                Instant now, superfile::vector::LocalRowRange range) {
  KORVEL_TRY_ASSIGN(auto source, open_user_source(table, entry, now));
  auto& [deleted, reader] = source;
  SourceRows out;
  // Counts the deletions of the whole superfile, whatever the range, so adding this up over
  // several ranges of one file would count them repeatedly.
  out.deleted_rows = deleted ? deleted->cardinality() : 0;
  if (reader->vector_reader()->is_multi_cell()) {
    KORVEL_TRY_ASSIGN(auto packed, packed_source_rows(*reader, column, deleted, range));
    out.rows = std::move(packed.first);
    out.cells = std::move(packed.second);
  } else {
    KORVEL_TRY_ASSIGN(out.rows, single_source_rows(*reader, entry, column, deleted, range));
  }
  return out;
}

// Packed files are read straight into flat form. Files with a single column are loaded as separate
// rows and converted, with `cells` left empty, which load_piece turns into kNoCell for each row.
Result<FlatSourceRows, BuildError> load_source_flat(const table::SupertableInner& table,
                                                    const manifest::SuperfileEntry& entry, std::string_view column,
                                                    Instant now, superfile::vector::LocalRowRange range) {
  KORVEL_TRY_ASSIGN(auto source, open_user_source(table, entry, now));
  auto& [deleted, reader] = source;
  FlatSourceRows out;
  out.deleted_rows = deleted ? deleted->cardinality() : 0;
  if (reader->vector_reader()->is_multi_cell()) {
    KORVEL_TRY_ASSIGN(auto packed, packed_source_flat(*reader, column, deleted, range));
    out.rows = std::move(packed.first);
    out.cells = std::move(packed.second);
    return out;
  }
  std::vector<Row> rows;
  KORVEL_TRY_ASSIGN(rows, single_source_rows(*reader, entry, column, deleted, range));
  const auto& vr = *reader->vector_reader();
  const auto col = vr.column_index().find(std::string(column));
  // single_source_rows has already failed for a column that is not in the index, so a dimension of
  // 0 does not come from a missing column here.
  const uint64_t dim = col == vr.column_index().end() ? 0 : vr.columns().at(col->second)->dim;
  auto flat = superfile::vector::FlatIvfRows::from_rows(rows, dim);
  if (!flat) return unexpected(BuildError::store("drain materialize: " + flat.error().to_string()));
  out.rows = std::move(*flat);
  return out;
}

Result<SpliceSource, BuildError> open_splice_source(const table::SupertableInner& table,
                                                    const manifest::SuperfileEntry& entry) {
  SpliceSource out;
  KORVEL_TRY_ASSIGN(out.reader, open_whole(table, entry));
  const auto& vr = out.reader->vector_reader();
  if (!vr) return unexpected(BuildError::store("user superfile missing vector index"));
  // A packed file is returned without ids; `ids` is filled for single-column files alone.
  if (vr->is_multi_cell()) return out;
  std::vector<uint32_t> rows(entry.n_docs);
  // Asks for every local row in order, so ids[i] is the id of local row i. Deletions are not
  // consulted, and deleted rows keep their place in the list.
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  std::vector<StableId> ids;
  KORVEL_TRY_ASSIGN(ids, ids_of_rows(*out.reader, rows));
  for (StableId id : ids) out.ids.push_back(static_cast<UInt128>(id));
  return out;
}

Result<std::vector<StableId>, BuildError> deleted_stable_ids(const table::SupertableInner& table,
                                                             const manifest::SuperfileEntry& entry) {
  const auto& cache = table.tombstone_cache();
  if (!cache) return std::vector<StableId>{};
  auto view = table.current()->tombstone_seq_view();
  // Without a view, `seq` is a default-made iterator that must not be compared. The test below
  // checks `view` first and so does not get as far as the comparison.
  auto seq = view ? view->seqs.find(entry.superfile_id) : decltype(view->seqs.end()){};
  if (!view || seq == view->seqs.end()) return std::vector<StableId>{};
  // Asks for the sidecar at the sequence that the table's current view lists, and not as of a time
  // as deleted_bitmap does. A superfile that the view doesn't list counts as having no deletions.
  auto got = cache->refresh_and_return_sidecar(entry.superfile_id, seq->second);
  if (!got) return unexpected(BuildError::store(got.error().to_string()));
  if (!got->deleted || got->deleted->isEmpty()) return std::vector<StableId>{};
  // The superfile is opened only once there is at least one deleted row to resolve, since its id
  // column is needed for nothing else here.
  ReaderPtr reader;
  KORVEL_TRY_ASSIGN(reader, open_whole(table, entry));
  std::vector<StableId> ids;
  KORVEL_TRY_ASSIGN(ids, ids_of_rows(*reader, bitmap_rows(got->deleted)));
  std::sort(ids.begin(), ids.end());
  return ids;
}

namespace {

// A cell shard's reader, with the rows deleted from it as of `now`.
Result<std::pair<Bitmap, ReaderPtr>, BuildError> open_cell_shard(const table::SupertableInner& table,
                                                                 const manifest::SuperfileEntry& entry, Instant now) {
  KORVEL_TRY_ASSIGN(auto deleted, deleted_bitmap(table, entry, now));
  KORVEL_TRY_ASSIGN(auto reader, open_tiered(table, entry));
  if (!reader->vector_reader()) return unexpected(BuildError::store("IVF cell superfile missing vector index"));
  return std::pair{std::move(deleted), std::move(reader)};
}

// Shard-local row of a cell's first row: the documents of the cells before it.
uint32_t cell_first_row(const superfile::vector::reader::VectorReader& vr, uint32_t cell) {
  // With cells 4, 9, 2 of 10, 20 and 5 documents, cell 2 starts at row 30. A cell that is not in
  // the shard gives the sum of all, 35, and a sum beyond 32 bits stays at UINT32_MAX.
  uint32_t offset = 0;
  for (size_t j = 0; j < vr.cell_ids().size() && j < vr.columns().size(); ++j) {
    if (vr.cell_ids()[j] == cell) break;
    const uint64_t n = vr.columns()[j]->n_docs;
    offset = n > uint64_t(UINT32_MAX - offset) ? UINT32_MAX : offset + static_cast<uint32_t>(n);
  }
  return offset;
}

}  // namespace

Result<ExtractedCellRows, BuildError> load_cell_rows(const table::SupertableInner& table, std::string_view column,
                                                     uint32_t cell, const manifest::EntryList& shards, Instant now) {
  ExtractedCellRows out;
  out.cell = cell;
  for (const auto& e : shards) out.source_shards.push_back(e->superfile_id);
  // An empty shard list is a valid, empty cell, and returns before storage is asked for.
  if (shards.empty()) return out;
  if (!table.options()->storage) return unexpected(BuildError::store("cell maintenance requires storage"));
  for (const auto& e : shards) {
    KORVEL_TRY_ASSIGN(auto shard, open_cell_shard(table, *e, now));
    const auto& [deleted, reader] = shard;
    const auto& vr = reader->vector_reader();
    if (!vr->is_multi_cell()) {
      // A single-subsection shard holds one cell: every live row of it.
      KORVEL_TRY_ASSIGN(auto rows, single_source_rows(*reader, *e, column, deleted));
      // Shards are joined in list order. The rows are neither sorted nor freed of duplicates
      // across shards, and their local ids still refer to the shard they came from.
      append_rows(out.rows, std::move(rows));
      continue;
    }
    auto cells = vr->fetch_materialized_cells_rows(std::vector<uint32_t>{cell});
    if (!cells)
      return unexpected(
          BuildError::store(fmt::format("IVF maintenance: multi-cell column '{}' missing Sq8Residual index", column)));
    // The fetched local ids count from the start of the cell, whereas the bitmap counts from the
    // start of the shard. With an offset of 30, the cell's row 3 is tested as row 33.
    const uint32_t offset = cell_first_row(*vr, cell);
    for (auto& [_, rows] : *cells) {
      std::erase_if(rows, [&](const Row& r) { return holds(deleted, offset + r.local_row_id); });
      append_rows(out.rows, std::move(rows));
    }
  }
  return out;
}

// Reads the same live rows as load_cell_rows but keeps them as flat codes. The caller must check
// `whole`: when it is false, some rows were left out.
Result<ExtractedCellCodes, BuildError> load_cell_codes(const table::SupertableInner& table, std::string_view column,
                                                       uint32_t cell, const manifest::EntryList& shards, Instant now) {
  ExtractedCellCodes out;
  out.cell = cell;
  if (shards.empty()) return out;
  if (!table.options()->storage) return unexpected(BuildError::store("cell maintenance requires storage"));
  const std::string missing =
      fmt::format("IVF maintenance: multi-cell column '{}' missing Sq8Residual index", column);
  // Rows of another codec than those before them cannot share the flat rows.
  auto add = [&](superfile::vector::CellCodeRows&& more) {
    if (more.size() == 0) return;
    // The first non-empty batch sets the codec and dimension. A later batch that differs is left
    // out and clears `whole`, while loading goes on with the remaining shards.
    if (out.rows.size() > 0 && (more.codec != out.rows.codec || more.dim != out.rows.dim)) out.whole = false;
    else out.rows.append(std::move(more));
  };
  for (const auto& e : shards) {
    KORVEL_TRY_ASSIGN(auto shard, open_cell_shard(table, *e, now));
    const auto& [deleted, reader] = shard;
    const auto& vr = reader->vector_reader();
    if (!vr->is_multi_cell()) {
      // Rare (a shard of one cell): its rows go through the row loader, ids filled in.
      KORVEL_TRY_ASSIGN(auto rows, single_source_rows(*reader, *e, column, deleted));
      const auto col = vr->column_index().find(std::string(column));
      const uint64_t dim = col == vr->column_index().end() ? 0 : vr->columns()[col->second]->dim;
      auto flat = superfile::vector::CellCodeRows::from_rows(rows, dim);
      if (!flat) return unexpected(BuildError::store("IVF maintenance: " + flat.error().to_string()));
      add(std::move(*flat));
      continue;
    }
    // The cell's columns, as fetch_materialized_cells_rows picks them; a region without
    // cell ids counts as one cell.
    std::vector<size_t> picked;
    // cell_first_row gives 0 when there are no cell ids, which fits column 0.
    if (vr->cell_ids().empty()) picked.push_back(0);
    for (size_t j = 0; j < vr->cell_ids().size() && j < vr->columns().size(); ++j)
      if (vr->cell_ids()[j] == cell) picked.push_back(j);
    const uint32_t offset = cell_first_row(*vr, cell);
    for (size_t j : picked) {
      auto got = vr->fetch_cell_code_rows_at(j);
      if (!got) return unexpected(BuildError::store(missing));
      // Deleted rows go before the batch is added, because the offset applies to this shard alone
      // and the joined rows no longer tell which shard they came from.
      got->keep_if([&](size_t i) { return !holds(deleted, offset + got->local_ids[i]); });
      add(std::move(*got));
    }
  }
  return out;
}

// A configured value is taken as it is, even above 64. Otherwise the hardware thread count is held
// between 8 and 64: 4 threads give 8, 32 give 32 and 128 give 64.
size_t maintenance_read_concurrency(uint64_t configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  if (hw == 0) return 8;
  return std::clamp<size_t>(hw, 8, 64);
}

}  // namespace korvel::supertable::drain
