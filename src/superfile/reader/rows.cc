// Row reads of a resident superfile: the whole body less deleted rows, row takes in the
// asked order, the id column from the stable-id region, and stable-id lookups.
//
// The Parquet reader has no public row selection, so reads go by row group: only the
// groups holding wanted rows are decoded, and the rows are then picked with the Arrow
// gather kernel. Repeated ids are read once and copied out by the gather.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/future.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/initialize.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "superfile/error/build_error.h"  // quoted
#include "superfile/format/footer/footer.h"
#include "superfile/ids/packed_ids.h"
#include "superfile/reader/arrow_io.h"
#include "superfile/reader/chunk_decode.h"
#include "superfile/reader/page_take.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/reader/tombstone_access_plan.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::reader {

namespace ft = format::footer;

namespace {

// Registers Arrow's compute kernels once per process. std::call_once makes simultaneous first
// callers wait until the registration has finished, so no thread can reach Take before it.
void ensure_compute() {
  static std::once_flag once;
  std::call_once(once, [] { (void)arrow::compute::Initialize(); });
}

// A gather of `table`'s rows at `indices`, as one batch.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> gather(const std::shared_ptr<arrow::Table>& table,
                                                          const std::shared_ptr<arrow::Array>& indices) {
  ensure_compute();
  // Take answers in the kind of container it was given, so the table is first joined into one
  // batch. That is what makes the record_batch() call on the result valid.
  ARROW_ASSIGN_OR_RAISE(auto combined, table->CombineChunksToBatch());
  ARROW_ASSIGN_OR_RAISE(arrow::Datum taken, arrow::compute::Take(combined, indices));
  return taken.record_batch();
}

// The leaf column indices of the top-level fields `fields` (each whole, nested
// children included), ascending.
std::vector<int> leaves_of(const parquet::arrow::FileReader& reader, const std::vector<int>& fields) {
  std::vector<int> out;
  // Depth-first walk of one field's subtree. Only leaves carry a column index of zero or more;
  // structs and lists are passed through to their children.
  std::function<void(const parquet::arrow::SchemaField&)> walk = [&](const parquet::arrow::SchemaField& f) {
    if (f.column_index >= 0) out.push_back(f.column_index);
    for (const auto& c : f.children) walk(c);
  };
  for (int i : fields) walk(reader.manifest().schema_fields[static_cast<size_t>(i)]);
  // Sorted so the table read back has its columns in schema order, whatever order `fields` had.
  // read_groups pairs columns by position on the strength of this.
  std::sort(out.begin(), out.end());
  return out;
}

// Whether `positions` are 0, 1, ..., rows - 1: a gather by them would copy every row in
// place.
template <typename Array>
bool is_identity(const Array& positions, int64_t rows) {
  // A null slot still holds some value, which could equal its own index by chance, so nulls are
  // ruled out before any value is compared.
  if (positions.length() != rows || positions.null_count() != 0) return false;
  for (int64_t i = 0; i < rows; ++i)
    if (static_cast<int64_t>(positions.Value(i)) != i) return false;
  return true;
}

// Reads the 16 little-endian bytes at `p` as an unsigned number and reinterprets it as a signed
// id, so negative ids keep their bit pattern.
StableId load_i128_le(const uint8_t* p) {
  return static_cast<StableId>(utils::le::load_u128(p));
}

// Does not look at the validity bitmap: the caller must have skipped a null at `j` first, as
// id_lookup_many does.
StableId decimal_value(const arrow::Decimal128Array& a, int64_t j) { return load_i128_le(a.GetValue(j)); }

}  // namespace

// ---------------------------------------------------------------- selections

std::pair<std::vector<RowId>, RowSelection> row_selection_for_ids(std::span<const RowId> ids) {
  // Returns the distinct ids in ascending order along with the same rows as alternating skip and
  // take runs. The runs end at the last wanted row; the rows after it get no closing skip.
  std::vector<RowId> sorted(ids.begin(), ids.end());
  // Scans ask for their rows in order: no sort, no duplicates to drop.
  if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  RowSelection sel;
  uint64_t c = 0;
  // `c` is the first row not yet covered by a run. For ids 5, 2, 2 the sorted list is 2, 5: row 2
  // gives skip 2, take 1 and moves c to 3; row 5 gives skip 2, take 1 and moves c to 6.
  for (RowId v : sorted) {
    if (v > c) push_run(sel, v - c, true);
    push_run(sel, 1, false);
    // Widened to 64 bits before the addition, so the highest id a narrower RowId can hold does not
    // wrap to 0.
    c = uint64_t{v} + 1;
  }
  return {std::move(sorted), std::move(sel)};
}

// For each requested id, its index in `sorted`, which undoes the sorting and the dropping of
// duplicates. Requested 5, 2, 2 against sorted 2, 5 gives 1, 0, 0. Every requested id must be
// present in `sorted`: an absent one would get the rank of the next larger id, or one past the
// end.
std::shared_ptr<arrow::UInt32Array> rank_back_indices(std::span<const RowId> requested, std::span<const RowId> sorted) {
  arrow::UInt32Builder b;
  (void)b.Reserve(static_cast<int64_t>(requested.size()));
  // A request already ascending and without repeats equals its sorted form, so the ranks are
  // simply 0, 1, 2 and so on, with no binary search per id.
  if (requested.size() == sorted.size() && std::equal(requested.begin(), requested.end(), sorted.begin())) {
    for (size_t i = 0; i < requested.size(); ++i) b.UnsafeAppend(static_cast<uint32_t>(i));
    std::shared_ptr<arrow::UInt32Array> out;
    (void)b.Finish(&out);
    return out;
  }
  for (RowId id : requested) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), id);
    b.UnsafeAppend(static_cast<uint32_t>(it - sorted.begin()));
  }
  std::shared_ptr<arrow::UInt32Array> out;
  (void)b.Finish(&out);
  return out;
}

// Reads the rows `sorted` (ascending, no duplicates) and returns them in the order `ranks` gives,
// repeats included. Single pages are tried first when a page index is at hand, then whole row
// groups. With `pages` null only the row groups are used.
Result<std::shared_ptr<arrow::RecordBatch>, std::string> take_sorted_rows(parquet::arrow::FileReader& reader,
                                                                          const std::vector<int>& fields,
                                                                          std::span<const RowId> sorted,
                                                                          const arrow::UInt32Array& ranks,
                                                                          const PageTakeSource* pages) {
  const auto& md = *reader.parquet_reader()->metadata();
  // Every row: whole row groups, no page selection.
  const bool every_row = static_cast<int64_t>(sorted.size()) == md.num_rows();
  // Because `sorted` has no duplicates, a count equal to the body's row count means every row is
  // wanted. When the page take declines or fails, the code falls through to the row groups, so its
  // error is not reported; a failure to reorder rows already read is returned.
  if (pages && pages->page_index && !every_row)
    if (auto by_page = take_rows_by_page(reader, pages->file, pages->page_index, fields, sorted); by_page && by_page->ok()) {
      auto taken = reorder_rows(***by_page, ranks);
      if (!taken.ok()) return unexpected(taken.status().ToString());
      return *taken;
    }
  // The row groups holding wanted rows, and each sorted row's place in their concatenation.
  std::vector<int> groups;
  // With three groups of 100 rows and wanted rows 5 and 250, groups 0 and 2 are read. Row 5 keeps
  // position 5, and row 250 becomes 100 + (250 - 200) = 150, since group 1 takes no space in the
  // table read.
  std::vector<int64_t> pos_in_read(sorted.size());
  size_t k = 0;
  int64_t group_start = 0, read_base = 0;
  // One pass over groups and rows together, which relies on `sorted` being ascending.
  // `group_start` counts the rows of every group passed, `read_base` only those of the groups that
  // will be read.
  for (int g = 0; g < md.num_row_groups() && k < sorted.size(); ++g) {
    const int64_t group_end = group_start + md.RowGroup(g)->num_rows();
    if (static_cast<int64_t>(sorted[k]) < group_end) {
      groups.push_back(g);
      for (; k < sorted.size() && static_cast<int64_t>(sorted[k]) < group_end; ++k)
        pos_in_read[k] = read_base + (static_cast<int64_t>(sorted[k]) - group_start);
      read_base += group_end - group_start;
    }
    group_start = group_end;
  }
  // Rows left over lie beyond the last group, and sorted[k] is the smallest of them.
  if (k != sorted.size()) return unexpected(fmt::format("row {} is past the body's rows", sorted[k]));
  auto read = reader.ReadRowGroups(groups, leaves_of(reader, fields));
  if (!read.ok()) return unexpected(read.status().ToString());
  std::shared_ptr<arrow::Table> table = *read;
  // The positions above were worked out from the metadata. If the decoded groups held another
  // number of rows, the gather would pick wrong rows or run off the end, so a mismatch is refused.
  if (table->num_rows() != read_base)
    return unexpected(fmt::format("the row groups read hold {} rows, their metadata {}", table->num_rows(), read_base));
  arrow::Int64Builder ib;
  (void)ib.Reserve(ranks.length());
  for (int64_t i = 0; i < ranks.length(); ++i) {
    // Checked before the rank is used as an index into `pos_in_read`, since `ranks` comes from the
    // caller.
    if (ranks.Value(i) >= sorted.size()) return unexpected(std::string("row rank past the rows read"));
    ib.UnsafeAppend(pos_in_read[ranks.Value(i)]);
  }
  std::shared_ptr<arrow::Array> idx;
  (void)ib.Finish(&idx);
  // When whole groups are wanted in body order, the gather would only copy the table onto itself,
  // so joining its chunks is enough.
  if (is_identity(static_cast<const arrow::Int64Array&>(*idx), table->num_rows())) {
    auto whole = table->CombineChunksToBatch();
    if (!whole.ok()) return unexpected(whole.status().ToString());
    return *whole;
  }
  auto g = gather(table, idx);
  if (!g.ok()) return unexpected(g.status().ToString());
  return *g;
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>, std::string> read_every_row(parquet::arrow::FileReader& reader,
                                                                                    const std::vector<int>& fields) {
  // Names every row group in body order and leaves the reading to the overload that takes a list
  // of groups, so the batches come back in row order.
  std::vector<int> groups(static_cast<size_t>(reader.num_row_groups()));
  for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
  return read_every_row(reader, fields, groups);
}

namespace {

// The leaf of top-level field `field` when it is one flat column of decimals stored as
// 64-bit integers (at most 18 digits), with their Decimal64 type.
std::optional<std::pair<int, std::shared_ptr<arrow::DataType>>> int64_decimal_leaf(parquet::arrow::FileReader& reader,
                                                                                  int field) {
  // The checks here are what read_int64_decimals builds on: one leaf, a 64-bit physical type and
  // no repetition, hence exactly one level per row. Anything else returns nothing and the caller
  // reads the field another way.
  const auto& f = reader.manifest().schema_fields[static_cast<size_t>(field)];
  if (f.column_index < 0 || !f.children.empty()) return std::nullopt;
  const auto* descr = reader.parquet_reader()->metadata()->schema()->Column(f.column_index);
  if (descr->physical_type() != parquet::Type::INT64 || descr->max_repetition_level() != 0) return std::nullopt;
  const auto& logical = descr->logical_type();
  if (!logical || !logical->is_decimal()) return std::nullopt;
  const auto& d = static_cast<const parquet::DecimalLogicalType&>(*logical);
  // Eighteen digits is the most Decimal64 holds, and every 18-digit unscaled value fits a signed
  // 64-bit integer.
  if (d.precision() < 1 || d.precision() > 18) return std::nullopt;
  return std::make_pair(f.column_index, arrow::decimal64(d.precision(), d.scale()));
}

// One row group's values of such a leaf: the integers are the decimals' unscaled values,
// so the pages' values are the array's values as they stand.
arrow::Result<std::shared_ptr<arrow::Array>> read_int64_decimals(parquet::ParquetFileReader& file, int group, int leaf,
                                                                 const std::shared_ptr<arrow::DataType>& type) {
  auto row_group = file.RowGroup(group);
  const int64_t rows = row_group->metadata()->num_rows();
  auto column = row_group->Column(leaf);
  // The cast is valid only because int64_decimal_leaf has checked that the leaf's physical type is
  // INT64.
  auto* in = static_cast<parquet::Int64Reader*>(column.get());
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> values, arrow::AllocateBuffer(rows * 8));
  auto* out = reinterpret_cast<int64_t*>(values->mutable_data());
  // A maximum definition level of 0 marks a required column: it has no nulls, so no level buffer
  // is allocated and ReadBatch is given a null pointer for it.
  const int16_t max_def = column->descr()->max_definition_level();
  std::vector<int16_t> defs(max_def > 0 ? static_cast<size_t>(rows) : 0);
  int64_t levels = 0, present = 0;
  // ReadBatch may return fewer levels than asked, so it is repeated until the group is covered.
  // `levels` counts rows including nulls, while `present` counts only real values, which are
  // therefore written without gaps from the start of `out`.
  while (levels < rows) {
    int64_t got_values = 0;
    const int64_t got =
        in->ReadBatch(rows - levels, max_def > 0 ? defs.data() + levels : nullptr, nullptr, out + present, &got_values);
    // Without this exit a chunk that ends early would keep the loop running forever, since
    // `levels` would stop growing.
    if (got <= 0) return arrow::Status::IOError(fmt::format("column {} of row group {} ended after {} of {} rows", leaf, group, levels, rows));
    levels += got;
    present += got_values;
  }
  std::shared_ptr<arrow::Buffer> validity;
  const int64_t nulls = rows - present;
  if (nulls > 0) {
    // The values came packed; spread them to their rows from the back, in place.
    ARROW_ASSIGN_OR_RAISE(validity, arrow::AllocateBitmap(rows));
    auto* bits = validity->mutable_data();
    int64_t next = present;
    // Rows value, null, value with packed values 7, 9: row 2 takes 9 from slot 1, row 1 becomes 0,
    // row 0 takes 7 from slot 0. The source slot is never past the row being written, so going
    // backwards no value is overwritten before it is moved; going forwards would lose some.
    for (int64_t r = rows; r-- > 0;) {
      const bool set = defs[static_cast<size_t>(r)] == max_def;
      arrow::bit_util::SetBitTo(bits, r, set);
      out[r] = set ? out[--next] : 0;
    }
  }
  // With no nulls `validity` stays a null pointer, which Arrow reads as every row being valid.
  return std::make_shared<arrow::Decimal64Array>(type, rows, std::move(values), std::move(validity), nulls);
}

// A field read by the chunk decoder: its leaf, the Arrow type it comes as, and whether
// it is a decimal read as Decimal64 (which the Parquet reader cannot give).
struct DirectField {
  // Index of the Parquet leaf column, not of the top-level field; the field number is the key of
  // the map these are kept in.
  int leaf = -1;
  std::shared_ptr<arrow::DataType> type;
  bool narrow = false;
};

// Chooses how read_groups reads one field; no value means the Parquet reader handles it. `decode`
// tells whether the body's file is at hand for the chunk decoder. A narrow decimal qualifies even
// without it, because read_int64_decimals goes through the Parquet file reader.
std::optional<DirectField> direct_field(parquet::arrow::FileReader& reader, int field, bool narrow, bool decode) {
  if (narrow)
    if (auto leaf = int64_decimal_leaf(reader, field)) return DirectField{leaf->first, leaf->second, true};
  // A field asked for as narrow that is not a 64-bit decimal also arrives here and is then treated
  // like any other field, keeping its ordinary Arrow type.
  if (!decode) return std::nullopt;
  const auto& f = reader.manifest().schema_fields[static_cast<size_t>(field)];
  if (f.column_index < 0 || !f.children.empty()) return std::nullopt;
  const auto* descr = reader.parquet_reader()->metadata()->schema()->Column(f.column_index);
  // A string leaf read as a dictionary comes out of the Parquet reader as one.
  if (reader.properties().read_dictionary(f.column_index) && f.field->type()->id() != arrow::Type::DICTIONARY)
    return std::nullopt;
  if (!direct_decodable(*descr, *f.field->type())) return std::nullopt;
  return DirectField{f.column_index, f.field->type(), false};
}

// The bytes of the `direct` fields' chunks in `groups`, group by group, read at once
// (one parallel read on a lazy source); a null buffer where a chunk's range lies outside
// the file, which the Parquet reader then reads (and refuses) itself.
arrow::Result<std::vector<std::shared_ptr<arrow::Buffer>>> direct_chunk_bytes(
    parquet::arrow::FileReader& reader, arrow::io::RandomAccessFile& file, const std::vector<int>& groups,
    const std::map<int, DirectField>& direct) {
  // The result holds one entry per group and direct field, groups outermost and fields in map
  // order. read_groups takes the entries with a running counter over the same two nested loops, so
  // the two orders must change together.
  const auto& md = *reader.parquet_reader()->metadata();
  ARROW_ASSIGN_OR_RAISE(const int64_t size, file.GetSize());
  std::vector<arrow::io::ReadRange> ranges;
  std::vector<size_t> slot;
  size_t n = 0;
  for (int g : groups)
    for (const auto& [f, d] : direct) {
      auto cc = md.RowGroup(g)->ColumnChunk(d.leaf);
      const int64_t start = chunk_start(*cc), len = cc->total_compressed_size();
      // Written as len <= size - start instead of adding start and len, because a sum of two
      // damaged metadata values could overflow.
      if (start >= 0 && len >= 0 && start <= size && len <= size - start) {
        ranges.push_back({start, len});
        // Remembers which output entry each read belongs to, since refused chunks issue none. With
        // four chunks and the second out of range, the three reads fill entries 0, 2 and 3, and
        // entry 1 stays null.
        slot.push_back(n);
      }
      ++n;
    }
  std::vector<std::shared_ptr<arrow::Buffer>> out(n);
  // Gives one future per range, in the order of `ranges`. All are started here, and the loop below
  // waits for each in turn, returning the first failure.
  auto reads = file.ReadManyAsync(arrow::io::default_io_context(), ranges);
  for (size_t i = 0; i < reads.size(); ++i) {
    ARROW_ASSIGN_OR_RAISE(out[slot[i]], reads[i].result());
  }
  return out;
}

// `fields` of each of `groups` in turn, the `narrow` ones as Decimal64 where they can
// be, handed to `each` as soon as the group is decoded (a failure `each` returns ends
// the read with it). With `file` (the body the reader reads), the simple leaves are
// decoded by the chunk decoder, their chunks in every group fetched at once first.
arrow::Status read_groups(parquet::arrow::FileReader& reader, const std::vector<int>& fields,
                          const std::vector<int>& groups, const std::vector<int>& narrow,
                          const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                          const std::function<arrow::Status(std::shared_ptr<arrow::Table>)>& each) {
  // Keyed by top-level field number. Being an ordered map, it is walked in the same order here and
  // in direct_chunk_bytes.
  std::map<int, DirectField> direct;
  for (int f : fields) {
    const bool is_narrow = std::find(narrow.begin(), narrow.end(), f) != narrow.end();
    if (auto d = direct_field(reader, f, is_narrow, file != nullptr)) direct.emplace(f, std::move(*d));
  }
  const auto& md = *reader.parquet_reader()->metadata();
  // The columns the Parquet reader decodes are read for every group at once, as one
  // coalesced fetch (a remote body would otherwise take a round trip per group), and
  // handed on group by group.
  auto by_group = [&](const std::shared_ptr<arrow::Table>& all, int64_t& at, int g) {
    const int64_t rows = md.RowGroup(g)->num_rows();
    auto slice = all->Slice(at, rows);
    at += rows;
    return slice;
  };
  // No field qualifies for direct decoding, so one read covers everything and the groups are only
  // sliced apart.
  if (direct.empty()) {
    ARROW_ASSIGN_OR_RAISE(auto all, reader.ReadRowGroups(groups, leaves_of(reader, fields)));
    int64_t at = 0;
    for (int g : groups) ARROW_RETURN_NOT_OK(each(by_group(all, at, g)));
    return arrow::Status::OK();
  }
  std::vector<int> rest;
  for (int f : fields)
    if (!direct.count(f)) rest.push_back(f);
  // Read before the direct leaves are pre-buffered: a read of the Parquet reader's
  // replaces what was pre-buffered before it.
  std::shared_ptr<arrow::Table> rest_all;
  if (!rest.empty()) {
    ARROW_ASSIGN_OR_RAISE(rest_all, reader.ReadRowGroups(groups, leaves_of(reader, rest)));
  }
  auto* pq_file = reader.parquet_reader();
  std::vector<std::shared_ptr<arrow::Buffer>> bytes;
  // With a file the chunks' bytes are fetched here and handed to the decoder. Without one, only
  // narrow decimals can be in `direct`, and their pages come through the Parquet file reader,
  // which is told in advance which leaves to buffer.
  if (file) {
    ARROW_ASSIGN_OR_RAISE(bytes, direct_chunk_bytes(reader, *file, groups, direct));
  } else if (reader.properties().pre_buffer()) {
    std::vector<int> leaves;
    for (const auto& [f, d] : direct) leaves.push_back(d.leaf);
    pq_file->PreBuffer(groups, leaves, reader.properties().io_context(), reader.properties().cache_options());
  }
  int64_t rest_at = 0;
  size_t next_bytes = 0;
  for (int g : groups) {
    const int64_t rows = md.RowGroup(g)->num_rows();
    std::map<int, std::shared_ptr<arrow::ChunkedArray>> decoded;
    for (const auto& [f, d] : direct) {
      // The counter moves on for a null buffer too; otherwise every later chunk would be decoded
      // from its neighbour's bytes.
      const auto& buffer = file ? bytes[next_bytes++] : nullptr;
      // Filled by the first reader that can answer: the chunk decoder when the bytes are held,
      // then the 64-bit decimal reader for narrow fields. If it is still empty, the Parquet reader
      // decodes the field for this group.
      std::optional<std::shared_ptr<arrow::Array>> got;
      if (buffer) {
        auto cc = md.RowGroup(g)->ColumnChunk(d.leaf);
        ARROW_ASSIGN_OR_RAISE(got, decode_chunk(buffer, *cc, *md.schema()->Column(d.leaf), d.type, rows));
      }
      if (!got && d.narrow) {
        ARROW_ASSIGN_OR_RAISE(got, read_int64_decimals(*pq_file, g, d.leaf, d.type));
      }
      if (got) {
        ARROW_ASSIGN_OR_RAISE(decoded[f], arrow::ChunkedArray::Make({std::move(*got)}, d.type));
        continue;
      }
      std::shared_ptr<arrow::ChunkedArray> read;
      ARROW_RETURN_NOT_OK(reader.RowGroup(g)->Column(f)->Read(&read));
      // Rebuilt under the type chosen for the field. Make refuses chunks of any other type, and
      // the explicit type lets it accept an empty list of chunks.
      ARROW_ASSIGN_OR_RAISE(decoded[f], arrow::ChunkedArray::Make(read->chunks(), d.type));
    }
    std::shared_ptr<arrow::Table> others;
    if (rest_all) others = by_group(rest_all, rest_at, g);
    arrow::FieldVector out_fields;
    arrow::ChunkedArrayVector columns;
    // Puts the columns back in the order of `fields`. The columns in `others` stand in schema
    // order, so `next` pairs them correctly only if the fields left to the Parquet reader are
    // listed in ascending order.
    for (size_t i = 0, next = 0; i < fields.size(); ++i) {
      if (auto it = decoded.find(fields[i]); it != decoded.end()) {
        // Keeps the field's own name, nullability and metadata but takes the type of the decoded
        // data, which for a narrow decimal is Decimal64 and not the type in the schema.
        const auto& own = reader.manifest().schema_fields[static_cast<size_t>(fields[i])].field;
        out_fields.push_back(own->WithType(it->second->type()));
        columns.push_back(it->second);
      } else {
        out_fields.push_back(others->schema()->field(static_cast<int>(next)));
        columns.push_back(others->column(static_cast<int>(next++)));
      }
    }
    ARROW_RETURN_NOT_OK(each(arrow::Table::Make(arrow::schema(std::move(out_fields)), std::move(columns), rows)));
  }
  return arrow::Status::OK();
}

}  // namespace

// Streams the groups to `sink` batch by batch. A sink that returns false ends the read early, and
// that still counts as success; only a real read failure gives an error.
Result<void, std::string> read_every_row_each(parquet::arrow::FileReader& reader, const std::vector<int>& fields,
                                              const std::vector<int>& groups, const std::vector<int>& narrow,
                                              const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                              const BatchSink& sink) {
  const auto& md = *reader.parquet_reader()->metadata();
  bool stopped = false;
  size_t at = 0;  // the group `each` is handed next
  auto each = [&](std::shared_ptr<arrow::Table> table) -> arrow::Status {
    // Relies on read_groups calling `each` exactly once per entry of `groups`, in that order.
    const int64_t expected = md.RowGroup(groups[at++])->num_rows();
    if (table->num_rows() != expected)
      return arrow::Status::IOError(
          fmt::format("the row groups read hold {} rows, their metadata {}", table->num_rows(), expected));
    // Batches end where any column's chunk ends: slices, never copies.
    arrow::TableBatchReader batches(*table);
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> b;
      ARROW_RETURN_NOT_OK(batches.ReadNext(&b));
      if (!b) return arrow::Status::OK();
      if (!sink(std::move(b))) {
        stopped = true;
        // An error status is the only way to make read_groups stop before decoding the remaining
        // groups. `stopped` lets the end of the method tell this from a genuine failure.
        return arrow::Status::Cancelled("the reader stopped taking batches");
      }
    }
  };
  arrow::Status st;
  try {  // the page readers report damaged pages by throwing
    // The sink runs inside this call, so a standard exception it throws is also caught and
    // returned as a read error.
    st = read_groups(reader, fields, groups, narrow, file, each);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  if (!st.ok() && !stopped) return unexpected(st.ToString());
  return {};
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>, std::string> read_every_row(parquet::arrow::FileReader& reader,
                                                                                    const std::vector<int>& fields,
                                                                                    const std::vector<int>& groups,
                                                                                    const std::vector<int>& narrow,
                                                                                    const std::shared_ptr<arrow::io::RandomAccessFile>& file) {
  // Collects what read_every_row_each streams; the sink never asks to stop. The batches are not
  // joined, and a group without rows adds none, so the result can be an empty vector.
  std::vector<std::shared_ptr<arrow::RecordBatch>> all;
  KORVEL_TRY(read_every_row_each(reader, fields, groups, narrow, file, [&](std::shared_ptr<arrow::RecordBatch> b) {
    all.push_back(std::move(b));
    return true;
  }));
  return all;
}

// ---------------------------------------------------------------- whole body

Result<std::shared_ptr<arrow::RecordBatch>, ReadError> SuperfileReader::get_record_batch(
    const std::shared_ptr<const TombstoneSet>& tombstones) const {
  // Needs the whole body in memory as well as its parsed metadata.
  if (!resident_ || !arrow_metadata_) return unexpected(ReadError::lazy_reader_unsupported());
  std::optional<AccessPlan> plan;
  if (tombstones) {
    auto p = tombstone_access_plan(*resident_, *tombstones);
    if (!p) return unexpected(std::move(p.error()));
    plan = std::move(*p);
  }
  const auto& md = *arrow_metadata_->metadata;
  std::vector<int> groups;
  // Rows to keep, as positions within the concatenation of the kept groups; none means
  // every row of every kept group.
  std::optional<std::vector<int64_t>> keep;
  int64_t base = 0;
  for (int g = 0; g < md.num_row_groups(); ++g) {
    const int64_t rows = md.RowGroup(g)->num_rows();
    // The plan is indexed by row group number, skipped groups included. A null pointer means no
    // tombstones were given and the group is read whole.
    const RowGroupAccess* a = plan ? &(*plan)[static_cast<size_t>(g)] : nullptr;
    // Leaves before `base` moves: a skipped group is not read, so it takes up no positions in the
    // table.
    if (a && a->kind == RowGroupAccess::Kind::Skip) continue;
    groups.push_back(g);
    if (a && a->kind == RowGroupAccess::Kind::Selection) {
      // The list of positions is started only at the first group with a partial selection, so the
      // rows of the whole groups before it are filled in now. After a whole group of 3 rows, a
      // group of 4 with runs take 1, skip 2, take 1 gives 0, 1, 2, then 3 and 6.
      if (!keep) {
        keep.emplace();
        for (int64_t i = 0; i < base; ++i) keep->push_back(i);
      }
      uint64_t total = 0;
      // The runs must cover the group exactly. A shorter or longer total would mean the plan was
      // made for a different layout, and the positions could reach into the next group.
      for (const auto& run : a->selection) total += run.count;
      if (total != static_cast<uint64_t>(rows))
        return unexpected(ReadError::columnar(
            fmt::format("row selection of row group {} covers {} rows, the group has {}", g, total, rows)));
      int64_t at = base;
      for (const auto& run : a->selection) {
        if (!run.skip)
          for (uint64_t i = 0; i < run.count; ++i) keep->push_back(at + static_cast<int64_t>(i));
        at += static_cast<int64_t>(run.count);
      }
    } else if (keep) {
      // Once any group is partial, a later whole group has to list its rows too, or the gather
      // would drop them.
      for (int64_t i = 0; i < rows; ++i) keep->push_back(base + i);
    }
    base += rows;
  }
  // Either the body has no row groups or the plan skips them all; the caller still gets a batch
  // with the full schema.
  if (groups.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty(schema_);
    if (!empty.ok()) return unexpected(ReadError::columnar(empty.status().ToString()));
    return *empty;
  }
  auto fr = open_arrow_reader(*resident_, arrow_metadata_->metadata);
  if (!fr) return unexpected(ReadError::columnar(fr.error()));
  auto read = (*fr)->ReadRowGroups(groups);
  if (!read.ok()) return unexpected(ReadError::columnar(read.status().ToString()));
  std::shared_ptr<arrow::Table> table = *read;
  if (keep) {
    arrow::Int64Builder ib;
    if (!ib.AppendValues(*keep).ok()) return unexpected(ReadError::columnar("index build failed"));
    std::shared_ptr<arrow::Array> idx;
    (void)ib.Finish(&idx);
    auto out = gather(table, idx);
    if (!out.ok()) return unexpected(ReadError::columnar(out.status().ToString()));
    return *out;
  }
  // No group was partial, so the groups read are the answer and no gather is needed.
  auto out = table->CombineChunksToBatch();
  if (!out.ok()) return unexpected(ReadError::columnar(out.status().ToString()));
  return *out;
}

// ---------------------------------------------------------------- takes

namespace {
// The ids of `ids` from a stable-id region, packed or plain.
Result<std::vector<StableId>, ReadError> ids_from_region(std::span<const uint8_t> span, bool packed, uint64_t n_docs,
                                                         std::span<const RowId> ids) {
  // Returns one id per entry of `ids`, in the same order and with repeats. The row numbers must
  // already be below `n_docs`; stable_ids_at and take_by_local_doc_ids check that first.
  std::vector<StableId> values;
  values.reserve(ids.size());
  if (packed) {
    auto p = ids::PackedIds::open(span, n_docs);
    if (!p) return unexpected(ReadError::malformed_kv(p.error()));
    if (!p->get_many(ids, values))
      return unexpected(ReadError::malformed_kv("stable-id sidecar has no entry for a requested doc"));
  } else {
    // The plain form is an array of 16-byte little-endian ids indexed by row, so row 3 starts at
    // byte 48.
    for (RowId v : ids) values.push_back(load_i128_le(span.data() + 16 * size_t{v}));
  }
  return values;
}
}  // namespace

// An empty optional means the ids cannot be had from the region, because there is none or its
// bytes could not be fetched, and the caller has to find them another way. A row number out of
// range is an error instead.
Result<std::optional<std::vector<StableId>>, ReadError> SuperfileReader::stable_ids_at(std::span<const RowId> ids) const {
  if (!id_sidecar_range_ || (!resident_ && !lazy_)) return std::nullopt;
  for (RowId id : ids)
    if (id >= n_docs_) return unexpected(ReadError::doc_id_out_of_range(id, n_docs_));
  // Byte offsets within the superfile, the end exclusive.
  const auto [lo, hi] = *id_sidecar_range_;
  if (resident_) {
    KORVEL_TRY_ASSIGN(auto values, ids_from_region(resident_->span().subspan(lo, hi - lo), ids_packed_, n_docs_, ids));
    return values;
  }
  // A failed fetch is reported as no answer, not as an error, unlike a region that was fetched but
  // does not decode.
  auto region = lazy_->range(lo, hi - lo);
  if (!region) return std::nullopt;
  KORVEL_TRY_ASSIGN(auto values, ids_from_region(region->span(), ids_packed_, n_docs_, ids));
  return values;
}

namespace {
// Whether a stable-id region's ids rise row by row.
bool region_ascending(std::span<const uint8_t> span, bool packed, uint64_t n_docs) {
  if (packed) {
    // A packed region that does not open counts as not ascending.
    auto p = ids::PackedIds::open(span, n_docs);
    return p && p->ascending();
  }
  // The region must hold 16 bytes for each row before the loop reads any of them; dividing the
  // size avoids a multiplication that could overflow.
  if (span.size() / 16 < n_docs) return false;
  // The order must be strict: two equal neighbours make the answer false. A region of no rows or
  // one row counts as ascending.
  for (uint64_t r = 1; r < n_docs; ++r)
    if (load_i128_le(span.data() + 16 * r) <= load_i128_le(span.data() + 16 * (r - 1))) return false;
  return true;
}
}  // namespace

// False means "not known to be in id order", not "out of order": it is also the answer when there
// is no region, its bytes are not held, or another thread is working it out. A later call may
// therefore return true.
bool SuperfileReader::rows_in_id_order() const {
  // `id_order_` is 0 while unknown, 1 for ascending and 2 for not ascending, so any non-zero value
  // is final.
  if (const uint8_t known = id_order_.load(std::memory_order_acquire)) return known == 1;
  if (!id_sidecar_range_) return false;
  // Only one thread scans the region. The others do not wait for it but answer false at once.
  std::unique_lock lock(id_order_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Another thread may have stored the answer between the first load and taking the lock; checking
  // again avoids a second scan.
  if (const uint8_t known = id_order_.load(std::memory_order_acquire)) return known == 1;
  const auto [lo, hi] = *id_sidecar_range_;
  std::optional<Bytes> held;
  if (resident_) held = resident_->slice(lo, hi - lo);
  else if (lazy_) held = lazy_->try_get_range_sync(lo, hi - lo);
  if (!held) return false;  // asked again once the bytes are held
  const bool ascending = region_ascending(held->span(), ids_packed_, n_docs_);
  // Only a finished scan is remembered. The early returns above leave the state unknown so that
  // the question can be asked again.
  id_order_.store(ascending ? 1 : 2, std::memory_order_release);
  return ascending;
}

// Builds the id column for `ids` in their given order. `region` holds offsets into `bytes`, and
// the array takes its precision and scale from the schema's field.
Result<std::shared_ptr<arrow::Array>, ReadError> SuperfileReader::id_array_from_sidecar(
    const Bytes& bytes, std::pair<uint64_t, uint64_t> region, std::span<const RowId> ids) const {
  const auto span = bytes.span().subspan(region.first, region.second - region.first);
  KORVEL_TRY_ASSIGN(auto values, ids_from_region(span, ids_packed_, n_docs_, ids));
  auto field = schema_->GetFieldByName(id_column_);
  if (!field) return unexpected(ReadError::unknown_column(id_column_));
  if (field->type()->id() != arrow::Type::DECIMAL128)
    return unexpected(
        ReadError::columnar(fmt::format("id column {} is {}, expected Decimal128", id_column_, field->type()->ToString())));
  arrow::Decimal128Builder b(field->type());
  if (!b.Reserve(static_cast<int64_t>(values.size())).ok()) return unexpected(ReadError::columnar("reserve failed"));
  for (StableId v : values) {
    auto u = static_cast<UInt128>(v);
    // Splits the id into its high and low 64-bit halves. Id 5 becomes 0 and 5; id -1 becomes -1
    // and the largest unsigned 64-bit value, which keeps the sign in the high half.
    b.UnsafeAppend(arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u)));
  }
  std::shared_ptr<arrow::Array> out;
  auto st = b.Finish(&out);
  if (!st.ok()) return unexpected(ReadError::columnar(st.ToString()));
  return out;
}

// Returns one row per entry of `ids`, in that order, with the columns in the order of
// `projection`. A name or id that repeats is read once and repeated in the result.
Result<std::shared_ptr<arrow::RecordBatch>, ReadError> SuperfileReader::take_by_local_doc_ids(
    std::span<const RowId> ids, const std::vector<std::string>& projection) const {
  if (!resident_ || !arrow_metadata_) return unexpected(ReadError::lazy_reader_unsupported());
  // 2. Output schema.
  arrow::FieldVector out_fields;
  // Runs before the check for empty `ids`, so an unknown column is an error even when no rows are
  // asked for.
  for (const auto& name : projection) {
    auto f = schema_->GetFieldByName(name);
    if (!f) return unexpected(ReadError::unknown_column(name));
    out_fields.push_back(arrow::field(f->name(), f->type(), f->nullable(), f->metadata()));
  }
  auto out_schema = arrow::schema(out_fields);
  // 3.-4.
  if (ids.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty(out_schema);
    if (!empty.ok()) return unexpected(ReadError::columnar(empty.status().ToString()));
    return *empty;
  }
  for (RowId id : ids)
    if (id >= n_docs_) return unexpected(ReadError::doc_id_out_of_range(id, n_docs_));
  // 5. The id column from the stable-id region, already in request order.
  std::shared_ptr<arrow::Array> id_array;
  if (!projection.empty() && id_sidecar_range_ &&
      std::find(projection.begin(), projection.end(), id_column_) != projection.end()) {
    KORVEL_TRY_ASSIGN(id_array, id_array_from_sidecar(*resident_, *id_sidecar_range_, ids));
  }
  // 6. Data columns.
  std::vector<std::string> data_names;
  for (const auto& name : projection) {
    // Left out of the body read only if the region supplied it; without a region the id column is
    // read from the body like any other.
    if (id_array && name == id_column_) continue;
    if (std::find(data_names.begin(), data_names.end(), name) == data_names.end()) data_names.push_back(name);
  }
  // 7. Read the row groups that hold wanted rows, only the projected columns.
  std::shared_ptr<arrow::RecordBatch> data;
  if (!data_names.empty()) {
    std::vector<int> fields;
    for (const auto& name : data_names) {
      // The position in the reader's schema is used as the body's top-level field number, so both
      // must list their fields in the same order. The fields follow the projection's order, which
      // is harmless here because the columns are later found by name.
      int i = schema_->GetFieldIndex(name);
      if (i < 0) return unexpected(ReadError::unknown_column(name));
      fields.push_back(i);
    }
    auto sorted = row_selection_for_ids(ids).first;
    // Without a page index (it failed to load) the take reads whole row groups.
    PageTakeSource pages{std::make_shared<arrow::io::BufferReader>(to_arrow_buffer(*resident_)), nullptr};
    if (auto pi = parquet_metadata_with_page_index()) pages.page_index = *pi;
    // Both the page take and the row-group read deliver from the distinct ascending rows; these
    // ranks bring either result back to request order.
    const auto ranks = rank_back_indices(ids, sorted);
    // A few rows from their pages first, with no FileReader to build; the row-group read
    // below answers whatever the pages cannot.
    if (auto by_page = take_rows_by_page(*arrow_metadata_->metadata, *schema_, pages.file, pages.page_index, fields,
                                         sorted);
        by_page && by_page->ok()) {
      auto reordered = reorder_rows(***by_page, *ranks);
      if (!reordered.ok()) return unexpected(ReadError::columnar(reordered.status().ToString()));
      data = std::move(*reordered);
    } else {
      auto fr = open_arrow_reader(*resident_, arrow_metadata_->metadata);
      if (!fr) return unexpected(ReadError::columnar(fr.error()));
      auto taken = take_sorted_rows(**fr, fields, sorted, *ranks, &pages);
      if (!taken) return unexpected(ReadError::columnar(taken.error()));
      data = std::move(*taken);
    }
  }
  // 8.-9.
  arrow::ArrayVector columns;
  for (const auto& name : projection) {
    if (id_array && name == id_column_) {
      columns.push_back(id_array);
      continue;
    }
    // Looked up by name, so a column projected twice is the same array placed twice in the batch.
    auto c = data ? data->GetColumnByName(name) : nullptr;
    if (!c) return unexpected(ReadError::unknown_column(name));
    columns.push_back(c);
  }
  // Reached only with an empty projection and at least one id; an empty projection with no ids has
  // already returned its empty batch.
  if (columns.empty()) return unexpected(ReadError::columnar("a batch without columns cannot hold rows"));
  auto batch = arrow::RecordBatch::Make(out_schema, static_cast<int64_t>(ids.size()), columns);
  // Compares the columns' lengths and types with the output schema, which catches a column that
  // does not have one value per requested id.
  auto v = batch->Validate();
  if (!v.ok()) return unexpected(ReadError::columnar(v.ToString()));
  return batch;
}

// ---------------------------------------------------------------- stable-id lookups

Result<std::vector<std::pair<StableId, RowId>>, ReadError> SuperfileReader::id_lookup_many(
    std::span<const StableId> ids) const {
  // Scans the id column from the first row until every id is found or the body ends. `ids` must be
  // ascending. The result follows the order of `ids`, leaves out those not found, and takes no
  // account of deleted rows.
  std::vector<std::pair<StableId, RowId>> out;
  if (ids.empty()) return out;
  if (!resident_)
    return unexpected(ReadError::from_io(utils::IoError::other(
        "id_lookup_many requires an eager-opened superfile; this reader was opened via the lazy path and does not "
        "hold the full superfile bytes")));
  auto parquet_err = [](std::string m) { return ReadError::from_footer(ft::FooterError::parquet(std::move(m))); };
  auto md = ft::read_file_metadata(resident_->span());
  if (!md) return unexpected(parquet_err(md.error().payload_message()));
  auto fr = open_arrow_reader(*resident_, md->parquet());
  if (!fr) return unexpected(parquet_err(fr.error()));
  std::vector<int> groups(static_cast<size_t>(md->parquet()->num_row_groups()));
  for (size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<int>(i);
  // Reads the first leaf column only, so the id column has to be the body's first. If it is not,
  // the lookup by name below finds nothing and reports an error.
  auto rb = (*fr)->GetRecordBatchReader(groups, std::vector<int>{0});
  if (!rb.ok()) return unexpected(parquet_err(rb.status().ToString()));
  std::vector<std::optional<RowId>> found(ids.size());
  size_t remaining = ids.size();
  // Body row number of the current batch's first row. It holds because every group is read, in
  // order and unfiltered.
  uint32_t row_offset = 0;
  while (remaining > 0) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto st = (*rb)->ReadNext(&batch);
    if (!st.ok()) return unexpected(parquet_err(st.ToString()));
    if (!batch) break;
    auto col = batch->GetColumnByName(id_column_);
    if (!col)
      return unexpected(ReadError::malformed_kv(fmt::format(
          "id_column {} declared in KV metadata but missing from parquet schema", error::quoted(id_column_))));
    if (col->type_id() != arrow::Type::DECIMAL128)
      return unexpected(ReadError::malformed_kv(fmt::format("id_column {} is not Decimal128", error::quoted(id_column_))));
    const auto& dec = static_cast<const arrow::Decimal128Array&>(*col);
    for (int64_t j = 0; j < dec.length() && remaining > 0; ++j) {
      if (dec.IsNull(j)) continue;
      const StableId v = decimal_value(dec, j);
      size_t at;
      if (ids.size() == 1) {
        if (v != ids[0]) continue;
        at = 0;
      } else {
        // Finds the last id not greater than `v`. With ids 10, 20, 30, the value 20 lands on index
        // 1 and matches, 25 lands on index 1 and differs, and 5 comes before them all.
        auto it = std::upper_bound(ids.begin(), ids.end(), v);
        if (it == ids.begin()) continue;
        at = static_cast<size_t>(it - ids.begin()) - 1;
        if (ids[at] != v) continue;
      }
      // If the body holds an id twice, the first row wins, and `remaining` is not lowered a second
      // time.
      if (found[at]) continue;
      found[at] = row_offset + static_cast<uint32_t>(j);
      --remaining;
    }
    // Added in 64 bits so that passing the 32-bit row range is noticed instead of wrapping to a
    // small row number.
    const uint64_t next = uint64_t{row_offset} + static_cast<uint64_t>(batch->num_rows());
    if (next > UINT32_MAX) return unexpected(ReadError::malformed_kv("row_offset overflow scanning id column"));
    row_offset = static_cast<uint32_t>(next);
  }
  for (size_t i = 0; i < ids.size(); ++i)
    if (found[i]) out.emplace_back(ids[i], *found[i]);
  return out;
}

}  // namespace korvel::superfile::reader
