/*
 * Supplies the steps a superfile merge is put together from: settling the builder options,
 * numbering the surviving rows, moving document lengths to the new numbers, and writing scalar
 * rows in a new order. For the rows, ordered stable ids are first resolved to (input, row) pairs.
 * The writer then walks the pairs in chunks, loads an input when a chunk first needs it, gathers
 * the chunk and hands it to the sink. A decoded input is dropped after its last chunk, so memory
 * follows how far the inputs overlap in the output order.
 */
#include "superfile/builder/merge_support.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "superfile/fts/builder.h"
#include "superfile/fts/reader/fts_reader.h"
#include "supertable/schema/table_schema.h"
#include "utils/int128.h"

namespace korvel::superfile::builder {

using error::BuildError;

namespace {

// Splits the 128 bits into a signed high half and an unsigned low half, the form Decimal128 is
// built from; from_raw is the way back.
arrow::Decimal128 to_decimal(StableId v) {
  const auto u = static_cast<UInt128>(v);
  return arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u));
}

// The rows of the inputs by stable id: an open-addressed table sized once (a million
// ids take ~50 MB for a few tens of milliseconds), where node-based maps allocate per id.
class RowsById {
 public:
  // The capacity is a power of two, so that masking can stand in for a remainder, and at least
  // twice the number of ids. Example: 10 ids double 16 once to 32. At most half the slots fill up,
  // so a probe always reaches an empty slot and the endless loops below end. Inserting more ids
  // than announced would break that.
  explicit RowsById(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  // False when the id is there already.
  bool insert(StableId id, RowSource at) {
    // Linear probing: start at the home slot and step on, wrapping at the end of the table. A
    // duplicate leaves the first entry as it was.
    for (size_t k = home(id);; k = (k + 1) & mask_) {
      Slot& s = slots_[k];
      if (s.at.first == kEmpty) {
        s = Slot{id, at};
        return true;
      }
      if (s.id == id) return false;
    }
  }
  const RowSource* find(StableId id) const {
    for (size_t k = home(id);; k = (k + 1) & mask_) {
      const Slot& s = slots_[k];
      // Nothing is ever removed, so an empty slot proves that the id is not further along the
      // probe.
      if (s.at.first == kEmpty) return nullptr;
      if (s.id == id) return &s.at;
    }
  }

 private:
  // Emptiness is marked in the input index and not in the id, so 0 stays usable as a stable id. It
  // follows that no input may have this index.
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  struct Slot {
    StableId id = 0;
    RowSource at{kEmpty, 0};
  };
  size_t home(StableId v) const {
    const auto u = static_cast<UInt128>(v);
    // Both halves of the id enter the hash, so ids that differ in only one half still spread out.
    const uint64_t h = (static_cast<uint64_t>(u) ^ (static_cast<uint64_t>(u >> 64) * 0x9E3779B97F4A7C15ull)) *
                       0xD6E8FEB86659FD93ull;
    // The mask keeps low bits only; folding the upper half in lets the well mixed high bits of the
    // product take part.
    return static_cast<size_t>(h ^ (h >> 32)) & mask_;
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

std::string id_text(StableId v) { return to_decimal(v).ToIntegerString(); }

// Reads a Decimal128 value as Arrow stores it on a little-endian machine, low eight bytes first.
// The memcpy calls make no demand on the alignment of p.
StableId from_raw(const uint8_t* p) {
  uint64_t lo, hi;
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 8, 8);
  return static_cast<StableId>((static_cast<UInt128>(hi) << 64) | lo);
}

}  // namespace

// Takes the options by value and returns them adjusted to the inputs. The first input alone
// decides whether the layout becomes multi-cell.
Result<BuilderOptions, BuildError> merge_builder_opts(std::span<const MergeOptionsInput> inputs,
                                                      BuilderOptions options) {
  if (inputs.empty()) return unexpected(BuildError::batch_read_error());
  if (inputs.front().multi_cell) options.vector_layout = VectorLayout::MultiCellIvf;

  // Text that is indexed but not stored never enters the merged body; its field id is
  // kept outside the schema so the merged superfile still records it.
  std::vector<int> drop;
  for (const auto& c : options.fts_columns) {
    if (c.stored) continue;
    const int i = options.schema->GetFieldIndex(c.name);
    // A column that is already absent from the schema needs no dropping, and its recorded field id
    // is left as it is.
    if (i < 0) continue;
    drop.push_back(i);
    if (auto id = supertable::schema::field_id_of(*options.schema->field(i)))
      options.field_ids_outside_schema[c.name] = id->value;
  }
  // The indexes in drop refer to the schema as it came in, so the new one is built in a single
  // pass after all of them are known.
  if (!drop.empty()) {
    arrow::FieldVector kept;
    for (int i = 0; i < options.schema->num_fields(); ++i)
      if (std::find(drop.begin(), drop.end(), i) == drop.end()) kept.push_back(options.schema->field(i));
    options.schema = arrow::schema(std::move(kept), options.schema->metadata());
  }

  // The merged column takes the lowest analysis revision among itself and the inputs that record
  // it. An unset revision reads as 1 on the builder's side and as 0 on an input's side. Example:
  // an unset column with inputs at 1 and unset ends at min(1, 1, 0) = 0. A column that no input
  // names keeps its value, even an unset one.
  for (auto& c : options.fts_columns)
    for (const auto& in : inputs)
      for (const auto& rec : in.fts_columns)
        if (rec.name == c.name) c.analysis_revision = std::min(c.analysis_revision.value_or(1), rec.analysis_revision.value_or(0));
  return options;
}

// Numbers the rows that are not deleted consecutively from base and leaves the deleted ones
// without a number. Example: n = 4, row 1 deleted and base = 10 give 10, none, 11, 12 and a count
// of 3. Passing base plus count as the next input's base keeps the numbers contiguous across
// inputs.
Result<Survivors, BuildError> survivor_rows(uint32_t n, const ::Roaring* deleted, uint32_t base) {
  Survivors s;
  s.remap.resize(n);
  const bool any = deleted && !deleted->isEmpty();
  for (uint32_t d = 0; d < n; ++d) {
    if (any && deleted->contains(d)) continue;
    // Summed in 64 bits so that passing the 32-bit range is seen here instead of wrapping round to
    // small row numbers.
    const uint64_t next = static_cast<uint64_t>(base) + s.count;
    if (next > std::numeric_limits<uint32_t>::max())
      return unexpected(BuildError::io_other(fmt::format(
          "merged superfile would pass {} rows; one superfile holds at most that many", std::numeric_limits<uint32_t>::max())));
    s.remap[d] = static_cast<uint32_t>(next);
    ++s.count;
  }
  return s;
}

// Turns a map indexed by local row into one indexed by blob document, where doc_map[b] is the
// local row of blob document b. Example: doc_map {2, 0, 1} and local {10, none, 11} give {11, 10,
// none}. Without a doc map the two numberings agree and local is returned unchanged; blob
// documents past the end of a shorter doc map stand for themselves.
Remap remap_by_doc_map(const std::vector<uint32_t>* doc_map, uint32_t n_docs, const Remap& local) {
  if (!doc_map) return local;
  Remap out(n_docs);
  for (uint32_t b = 0; b < n_docs; ++b) {
    const uint32_t d = b < doc_map->size() ? (*doc_map)[b] : b;
    // A local row beyond the map stays without a new number, like a deleted one.
    if (d < local.size()) out[b] = local[d];
  }
  return out;
}

Remap remap_by_blob_id(const fts::reader::FtsReader& reader, const Remap& local) {
  return remap_by_doc_map(reader.doc_map.get(), reader.n_docs, local);
}

// Writes one input's lengths into the merged arrays, with outputs[i] belonging to column i. The
// arrays start at document base: with base 100, new document 103 lands at index 3. Entries this
// input does not reach are left alone, so several inputs can fill the same arrays in turn. The map
// must be in blob order, as remap_by_blob_id returns it.
Result<void, BuildError> scatter_doc_lengths(const fts::reader::FtsReader& reader, const Remap& blob_remap,
                                             uint32_t base, std::string_view label,
                                             std::vector<std::vector<uint32_t>>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto lengths = reader.read_doc_lengths(static_cast<uint32_t>(i));
    if (!lengths)
      return unexpected(BuildError::io_other(
          fmt::format("{} column {}: read doc-lengths failed: {}", label, i, lengths.error().to_string())));
    auto& out = outputs[i];
    // Documents that only one of the two lists covers are skipped.
    const size_t n = std::min(lengths->size(), blob_remap.size());
    for (size_t j = 0; j < n; ++j) {
      if (!blob_remap[j]) continue;
      const uint32_t m = *blob_remap[j];
      // The test against base comes first, because the unsigned subtraction would wrap for a
      // smaller m.
      if (m < base || m - base >= out.size())
        return unexpected(BuildError::invariant(fmt::format(
            "{} column {}: new document {} lies outside the {} lengths starting at {}", label, i, m, out.size(), base)));
      out[m - base] = (*lengths)[j];
    }
  }
  return {};
}

void append_doc_lengths(fts::builder::FtsBuilder& builder, const std::vector<std::vector<uint32_t>>& lengths) {
  // The shorter of the two bounds the loop, so neither a missing builder column nor a missing
  // length array is indexed.
  const size_t n = std::min(lengths.size(), builder.n_columns());
  for (size_t c = 0; c < n; ++c) builder.append_doc_lengths(static_cast<uint32_t>(c), lengths[c]);
}

namespace {

// The fast path for a schema whose only column is the id: the ordered ids are themselves the
// output, so no input is loaded. The step is chunk_rows, which callers raise to at least 1 because
// 0 would never end the loop.
Result<void, BuildError> write_ids_only(const std::shared_ptr<arrow::Schema>& schema,
                                        std::span<const StableId> ordered_ids, size_t chunk_rows,
                                        const BatchSink& sink) {
  for (size_t s = 0; s < ordered_ids.size(); s += chunk_rows) {
    const auto part = ordered_ids.subspan(s, std::min(chunk_rows, ordered_ids.size() - s));
    arrow::Decimal128Builder b(arrow::decimal128(38, 0));
    // One status runs through all the steps, and each step is taken only while it is ok, so the
    // first failure is the one reported.
    arrow::Status st = b.Reserve(static_cast<int64_t>(part.size()));
    for (StableId id : part)
      if (st.ok()) st = b.Append(to_decimal(id));
    std::shared_ptr<arrow::Array> col;
    if (st.ok()) st = b.Finish(&col);
    // The builder makes decimal(38, 0). RecordBatch::Make does not check column types, so a schema
    // that declares its id otherwise is refused here.
    if (st.ok() && !col->type()->Equals(*schema->field(0)->type()))
      st = arrow::Status::TypeError("id field type ", schema->field(0)->type()->ToString());
    if (!st.ok())
      return unexpected(BuildError::batch_schema_mismatch(
          fmt::format("id-only RecordBatch construct failed: {}", st.ToString()), schema->ToString()));
    KORVEL_TRY(sink(*arrow::RecordBatch::Make(schema, col->length(), {col})));
  }
  return {};
}

// Each input's rows as the schema's columns (shared, not copied).
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>, BuildError> projected(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  for (const auto& b : batches) {
    std::vector<std::shared_ptr<arrow::Array>> cols;
    for (const auto& f : schema->fields()) {
      // Columns are matched by name, so an input may hold them in another order or hold extra
      // ones; a column that is missing or of another type fails the merge, with no cast tried.
      auto c = b->GetColumnByName(f->name());
      if (!c || !c->type()->Equals(*f->type()))
        return unexpected(BuildError::io_other(fmt::format("multi-cell merge: concat scalar batches failed: column {}",
                                                           error::quoted(f->name()))));
      cols.push_back(std::move(c));
    }
    out.push_back(arrow::RecordBatch::Make(schema, b->num_rows(), std::move(cols)));
  }
  return out;
}

}  // namespace

// Resolves each ordered id to the place its row comes from. Example: inputs with ids {5, 9} and
// {7} and the order 5, 7, 9 give (0, 0), (1, 0), (0, 1). An id held twice is an error, since its
// source would be ambiguous, and so are an order whose length differs from the row count and an id
// no input holds.
Result<std::vector<RowSource>, BuildError> row_sources(std::span<const RowsOfInput> inputs,
                                                       std::span<const StableId> ordered_ids) {
  size_t total = 0;
  for (const auto& in : inputs) total += in.ids.size();
  // The table cannot grow, so it needs the total over all inputs before the first insert.
  RowsById row_of(total);
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    const auto& ids = inputs[i].ids;
    for (uint32_t r = 0; r < ids.size(); ++r)
      if (!row_of.insert(ids[r], RowSource{i, r}))
        return unexpected(BuildError::vector_schema_mismatch(
            fmt::format("multi-cell merge: duplicate stable_id {} in scalar batches", id_text(ids[r]))));
  }
  if (ordered_ids.size() != total)
    return unexpected(BuildError::vector_schema_mismatch(
        fmt::format("multi-cell merge: {} ordered ids for {} visible scalar rows", ordered_ids.size(), total)));
  std::vector<RowSource> out;
  out.reserve(ordered_ids.size());
  for (StableId id : ordered_ids) {
    const RowSource* at = row_of.find(id);
    if (!at)
      return unexpected(BuildError::vector_schema_mismatch(
          fmt::format("multi-cell merge: stable_id {} missing from scalar batches", id_text(id))));
    out.push_back(*at);
  }
  return out;
}

namespace {

// Returns a borrowed pointer: the column belongs to the batch, which must outlive its use.
Result<const arrow::Decimal128Array*, BuildError> id_array(const arrow::RecordBatch& batch,
                                                           std::string_view id_column) {
  auto idcol = batch.GetColumnByName(std::string(id_column));
  if (!idcol)
    return unexpected(BuildError::batch_schema_mismatch(
        fmt::format("missing id column {} in concatenated scalars", error::quoted(id_column)),
        batch.schema()->ToString()));
  // The check has to come before the static_cast, which does not verify the type itself.
  if (idcol->type_id() != arrow::Type::DECIMAL128)
    return unexpected(BuildError::batch_schema_mismatch(
        fmt::format("id column {} is not Decimal128", error::quoted(id_column)), batch.schema()->ToString()));
  return static_cast<const arrow::Decimal128Array*>(idcol.get());
}

// A loaded input must hold the rows its ids promised, in that order.
Result<void, BuildError> check_loaded(const arrow::RecordBatch& batch, std::string_view id_column,
                                      const RowsOfInput& in, size_t input) {
  KORVEL_TRY_ASSIGN(const arrow::Decimal128Array* ids, id_array(batch, id_column));
  bool same = static_cast<size_t>(ids->length()) == in.ids.size();
  // The row pairs were worked out from the promised ids alone, before loading, so a batch in
  // another order would quietly put values in the wrong rows. raw_values already accounts for a
  // slice's offset, and each value takes 16 bytes.
  for (int64_t r = 0; same && r < ids->length(); ++r) same = from_raw(ids->raw_values() + 16 * r) == in.ids[r];
  if (!same)
    return unexpected(BuildError::vector_schema_mismatch(
        fmt::format("multi-cell merge: input {} rows differ from its stable ids", input)));
  return {};
}

BuildError take_failed(const arrow::Status& st) {
  return BuildError::io_other(fmt::format("multi-cell merge: take scalar column failed: {}", st.ToString()));
}

Result<std::shared_ptr<arrow::Array>, BuildError> finish_indices(arrow::Int64Builder& b) {
  std::shared_ptr<arrow::Array> a;
  if (auto st = b.Finish(&a); !st.ok()) return unexpected(take_failed(st));
  return a;
}

Result<std::shared_ptr<arrow::RecordBatch>, BuildError> take_batch(const std::shared_ptr<arrow::RecordBatch>& from,
                                                                    const std::shared_ptr<arrow::Array>& indices) {
  auto taken = arrow::compute::Take(from, indices);
  if (!taken.ok()) return unexpected(take_failed(taken.status()));
  auto out = taken->record_batch();
  // record_batch() is null when the result holds some other kind of datum.
  if (!out) return unexpected(take_failed(arrow::Status::Invalid("take result is not a batch")));
  return out;
}

// Direct gathers of one column at (input, row) pairs: one copy into buffers sized up
// front, where the takes below copy every value three times into fresh buffers.
bool gathered_directly(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::STRING:
    case arrow::Type::BINARY: return true;
    default: break;
  }
  // The copy moves whole bytes per row. Bools are packed as bits, and dictionary indices mean
  // nothing without their own input's dictionary, so these types go to the takes.
  return arrow::is_fixed_width(t.id()) && t.id() != arrow::Type::BOOL && t.id() != arrow::Type::DICTIONARY &&
         t.id() != arrow::Type::EXTENSION && t.byte_width() > 0;
}

// The validity bitmap of the gathered rows; none when no source row is null.
Result<std::shared_ptr<arrow::Buffer>, BuildError> gathered_validity(std::span<const arrow::Array* const> cols,
                                                                     std::span<const RowSource> rows,
                                                                     int64_t& nulls) {
  // nulls is an output and ends as the exact null count, which goes into the finished array's
  // data.
  nulls = 0;
  bool any = false;
  // An entry is null for an input that is not loaded; no row of the chunk may point to one.
  for (const auto* c : cols) any = any || (c && c->null_count() > 0);
  if (!any) return std::shared_ptr<arrow::Buffer>();
  auto buf = arrow::AllocateEmptyBitmap(static_cast<int64_t>(rows.size()), arrow::system_memory_pool());
  if (!buf.ok()) return unexpected(take_failed(buf.status()));
  uint8_t* bits = (*buf)->mutable_data();
  for (size_t k = 0; k < rows.size(); ++k) {
    // The bitmap starts with all bits clear, which means null, so only valid rows need a write.
    if (cols[rows[k].first]->IsValid(rows[k].second)) arrow::bit_util::SetBit(bits, static_cast<int64_t>(k));
    else ++nulls;
  }
  return std::shared_ptr<arrow::Buffer>(std::move(*buf));
}

Result<std::shared_ptr<arrow::Buffer>, BuildError> allocate(int64_t bytes) {
  auto buf = arrow::AllocateBuffer(bytes, arrow::system_memory_pool());
  if (!buf.ok()) return unexpected(take_failed(buf.status()));
  return std::shared_ptr<arrow::Buffer>(std::move(*buf));
}

// Copies width bytes per row out of each source's value buffer. The array's own offset has to be
// added, since a slice shares the buffer of its parent: at width 4, row 2 of an array with offset
// 1 starts at byte 12. Bytes under null rows are copied as well, and the validity bitmap hides
// them.
Result<std::shared_ptr<arrow::Array>, BuildError> gather_fixed(const std::shared_ptr<arrow::DataType>& type,
                                                               std::span<const arrow::Array* const> cols,
                                                               std::span<const RowSource> rows) {
  const int64_t width = type->byte_width();
  int64_t nulls = 0;
  KORVEL_TRY_ASSIGN(auto validity, gathered_validity(cols, rows, nulls));
  KORVEL_TRY_ASSIGN(auto values, allocate(width * static_cast<int64_t>(rows.size())));
  uint8_t* out = values->mutable_data();
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& d = *cols[rows[k].first]->data();
    std::memcpy(out + width * static_cast<int64_t>(k), d.buffers[1]->data() + width * (d.offset + rows[k].second),
                static_cast<size_t>(width));
  }
  return arrow::MakeArray(arrow::ArrayData::Make(type, static_cast<int64_t>(rows.size()), {validity, values}, nulls));
}

// Gathers strings or binary values in two passes: the first adds up the lengths so the data buffer
// can be sized exactly, the second copies the bytes and writes the offsets. Example: lengths 3, 0
// and 2 give the offsets 0, 3, 3, 5. Offset must match the type, 32 bits for the plain types and
// 64 for the large ones.
template <typename Offset>
Result<std::shared_ptr<arrow::Array>, BuildError> gather_binary(const std::shared_ptr<arrow::DataType>& type,
                                                                std::span<const arrow::Array* const> cols,
                                                                std::span<const RowSource> rows) {
  auto offsets_of = [](const arrow::Array& a) {
    // Adding the array offset makes index r the array's own row r, for slices too.
    return reinterpret_cast<const Offset*>(a.data()->buffers[1]->data()) + a.data()->offset;
  };
  auto data_of = [](const arrow::Array& a) {
    const auto& b = a.data()->buffers[2];
    // An array with no value bytes may come without a data buffer.
    return b ? b->data() : nullptr;
  };
  uint64_t total = 0;
  for (const auto& [i, r] : rows) {
    const Offset* o = offsets_of(*cols[i]);
    total += static_cast<uint64_t>(o[r + 1] - o[r]);
  }
  // Inputs that fit one by one can together pass the range of a 32-bit offset. The sum is kept in
  // 64 bits and tested before any buffer is allocated, so the running offset below cannot
  // overflow.
  if (total > static_cast<uint64_t>(std::numeric_limits<Offset>::max()))
    return unexpected(take_failed(arrow::Status::CapacityError("gathered values exceed the offset type")));
  int64_t nulls = 0;
  KORVEL_TRY_ASSIGN(auto validity, gathered_validity(cols, rows, nulls));
  KORVEL_TRY_ASSIGN(auto offsets, allocate(static_cast<int64_t>(sizeof(Offset) * (rows.size() + 1))));
  KORVEL_TRY_ASSIGN(auto data, allocate(static_cast<int64_t>(total)));
  auto* out_off = reinterpret_cast<Offset*>(offsets->mutable_data());
  uint8_t* out = data->mutable_data();
  Offset at = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& a = *cols[rows[k].first];
    const Offset* o = offsets_of(a);
    const uint32_t r = rows[k].second;
    const Offset len = o[r + 1] - o[r];
    out_off[k] = at;
    // Skipping empty values also keeps a null data pointer out of the arithmetic and memcpy.
    if (len) std::memcpy(out + at, data_of(a) + o[r], static_cast<size_t>(len));
    at += len;
  }
  // One more offset than rows: it closes the last value.
  out_off[rows.size()] = at;
  return arrow::MakeArray(
      arrow::ArrayData::Make(type, static_cast<int64_t>(rows.size()), {validity, offsets, data}, nulls));
}

// The chunk's rows gathered column by column; none when a column's type is not one
// gathered directly (the takes below handle every type).
Result<std::shared_ptr<arrow::RecordBatch>, BuildError> gather_chunk(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<std::shared_ptr<arrow::RecordBatch>>& inputs,
    std::span<const RowSource> rows) {
  arrow::ArrayVector out;
  std::vector<const arrow::Array*> cols(inputs.size(), nullptr);
  for (int c = 0; c < schema->num_fields(); ++c) {
    const auto& type = schema->field(c)->type();
    // Columns are taken by position, which holds because the caller has compared the count and the
    // types with the schema. Inputs not loaded get a null entry.
    for (size_t i = 0; i < inputs.size(); ++i) cols[i] = inputs[i] ? inputs[i]->column(c).get() : nullptr;
    std::shared_ptr<arrow::Array> col;
    switch (type->id()) {
      case arrow::Type::LARGE_STRING:
      case arrow::Type::LARGE_BINARY: {
        KORVEL_TRY_ASSIGN(col, gather_binary<int64_t>(type, cols, rows));
        break;
      }
      case arrow::Type::STRING:
      case arrow::Type::BINARY: {
        KORVEL_TRY_ASSIGN(col, gather_binary<int32_t>(type, cols, rows));
        break;
      }
      // Only fixed-width types reach this branch, since gathered_directly has let the others
      // through solely as the binary kinds above.
      default: {
        KORVEL_TRY_ASSIGN(col, gather_fixed(type, cols, rows));
        break;
      }
    }
    out.push_back(std::move(col));
  }
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), std::move(out));
}

// One chunk of output rows: each input's rows of the chunk taken in chunk order, the
// pieces put side by side, then one take interleaves them.
Result<std::shared_ptr<arrow::RecordBatch>, BuildError> chunk_in_order(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<std::shared_ptr<arrow::RecordBatch>>& inputs,
    std::span<const RowSource> rows) {
  // The direct path needs all three conditions: types that can be gathered, a loaded batch behind
  // every row, and loaded batches whose columns agree with the schema in number and type. One miss
  // sends the whole chunk through the takes.
  bool direct = true;
  for (const auto& f : schema->fields()) direct = direct && gathered_directly(*f->type());
  for (const auto& [i, r] : rows) direct = direct && inputs[i];
  for (const auto& in : inputs) {
    if (!direct || !in) continue;
    direct = in->num_columns() == schema->num_fields();
    for (int c = 0; direct && c < schema->num_fields(); ++c)
      direct = in->column(c)->type()->Equals(*schema->field(c)->type());
  }
  if (direct) return gather_chunk(schema, inputs, rows);
  std::vector<arrow::Int64Builder> picks(inputs.size());
  // Example: rows (1, 4), (0, 2), (1, 5) give the picks {2} for input 0 and {4, 5} for input 1.
  // Side by side the pieces start at 0 and 1, and the permutation becomes 1, 0, 2.
  for (const auto& [i, r] : rows) (void)picks[i].Append(r);
  std::vector<int64_t> offset(inputs.size(), 0);
  arrow::RecordBatchVector pieces;
  int64_t at = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Set before the empty check, so offset[i] is where input i's piece begins in the joined
    // batch.
    offset[i] = at;
    if (picks[i].length() == 0) continue;
    at += picks[i].length();
    KORVEL_TRY_ASSIGN(auto idx, finish_indices(picks[i]));
    KORVEL_TRY_ASSIGN(auto piece, take_batch(inputs[i], idx));
    pieces.push_back(std::move(piece));
  }
  // A single piece is used as it is, which saves a concatenation.
  auto joined = pieces.size() == 1 ? arrow::Result<std::shared_ptr<arrow::RecordBatch>>(pieces.front())
                                   : arrow::ConcatenateRecordBatches(pieces);
  if (!joined.ok()) return unexpected(take_failed(joined.status()));
  // Drops this reference to the pieces, so that they need not stay in memory through the second
  // take.
  pieces.clear();
  arrow::Int64Builder perm;
  if (auto st = perm.Reserve(static_cast<int64_t>(rows.size())); !st.ok()) return unexpected(take_failed(st));
  bool identity = true;
  for (const auto& [i, r] : rows) {
    // perm.length() is the output position about to be filled. If each row already sits there, the
    // joined batch is in order and the second take is skipped.
    identity = identity && offset[i] == perm.length();
    // Moves the input's cursor on. This works because each piece keeps its rows in chunk order.
    perm.UnsafeAppend(offset[i]++);
  }
  std::shared_ptr<arrow::RecordBatch> out = *joined;
  if (!identity) {
    KORVEL_TRY_ASSIGN(auto idx, finish_indices(perm));
    KORVEL_TRY_ASSIGN(out, take_batch(out, idx));
  }
  // Puts the requested schema on the result, so its metadata does not depend on which path or
  // input the rows came through.
  auto relabelled = out->ReplaceSchema(schema);
  if (!relabelled.ok())
    return unexpected(BuildError::batch_schema_mismatch(
        fmt::format("reordered scalar RecordBatch construct failed: {}", relabelled.status().ToString()),
        schema->ToString()));
  return *relabelled;
}

}  // namespace

Result<void, BuildError> write_in_stable_id_order(const std::shared_ptr<arrow::Schema>& schema,
                                                  std::string_view id_column, std::span<RowsOfInput> inputs,
                                                  std::span<const StableId> ordered_ids, size_t chunk_rows,
                                                  const BatchSink& sink) {
  chunk_rows = std::max<size_t>(1, chunk_rows);
  // With the id as the only column, the ids are written straight from ordered_ids and the inputs
  // are not consulted.
  if (schema->num_fields() == 1) return write_ids_only(schema, ordered_ids, chunk_rows, sink);
  if (inputs.empty()) return unexpected(BuildError::batch_read_error());
  // All ids are resolved before anything is loaded or sent to the sink, so a bad order fails with
  // no output written.
  KORVEL_TRY_ASSIGN(std::vector<RowSource> sources, row_sources(inputs, ordered_ids));
  return write_rows_in_order(schema, id_column, inputs, sources, chunk_rows, sink);
}

// Writes the rows in the order of sources, in batches of chunk_rows with a shorter last one. Each
// input is loaded at most once, when a chunk first needs it, and an input without rows in sources
// is never loaded. An error in a later chunk leaves the earlier ones already with the sink.
Result<void, BuildError> write_rows_in_order(const std::shared_ptr<arrow::Schema>& schema, std::string_view id_column,
                                             std::span<RowsOfInput> inputs, std::span<const RowSource> sources,
                                             size_t chunk_rows, const BatchSink& sink) {
  // A chunk size of 0 would divide by zero below and keep the loop from advancing.
  chunk_rows = std::max<size_t>(1, chunk_rows);
  // Checked up front because the gathers index arrays by these numbers without a bounds check.
  for (const auto& [i, r] : sources)
    if (i >= inputs.size() || r >= inputs[i].ids.size())
      return unexpected(BuildError::invariant(fmt::format("row {} of input {} is not among the inputs' rows", r, i)));
  // The chunk holding each input's last row: its decoded rows go once that chunk is out.
  std::vector<size_t> last_chunk(inputs.size(), 0);
  // Later rows overwrite earlier ones, so the last chunk remains. Example: with chunks of 100 and
  // an input's last row at position 250, it holds 2, and the input is released after the chunk
  // starting at 200.
  for (size_t k = 0; k < sources.size(); ++k) last_chunk[sources[k].first] = k / chunk_rows;
  std::vector<std::shared_ptr<arrow::RecordBatch>> loaded(inputs.size());
  for (size_t s = 0; s < sources.size(); s += chunk_rows) {
    const auto rows = std::span<const RowSource>(sources).subspan(s, std::min(chunk_rows, sources.size() - s));
    for (const auto& [i, r] : rows) {
      if (loaded[i]) continue;
      if (!inputs[i].load) return unexpected(BuildError::batch_read_error());
      KORVEL_TRY_ASSIGN(auto batch, inputs[i].load());
      if (!batch) return unexpected(BuildError::batch_read_error());
      // Runs on the batch as loaded, before the projection, because the id column is looked up by
      // name and the schema need not contain it.
      KORVEL_TRY(check_loaded(*batch, id_column, inputs[i], i));
      KORVEL_TRY_ASSIGN(auto one, projected(schema, std::span(&batch, 1)));
      loaded[i] = std::move(one.front());
    }
    KORVEL_TRY_ASSIGN(auto chunk, chunk_in_order(schema, loaded, rows));
    KORVEL_TRY(sink(*chunk));
    // Releasing waits until the sink has returned. Several rows can name the same input, hence the
    // test for one that is already released.
    for (const auto& [i, r] : rows)
      if (loaded[i] && last_chunk[i] == s / chunk_rows) loaded[i].reset();
  }
  return {};
}

// Adapts batches already in memory to the loading form: ids are read from each batch's id column,
// and load just hands the batch back. The rows stay in memory for the whole call, since the caller
// and the lambdas hold on to the batches.
Result<void, BuildError> write_in_stable_id_order(const std::shared_ptr<arrow::Schema>& schema,
                                                  std::string_view id_column,
                                                  std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                                  std::span<const StableId> ordered_ids, size_t chunk_rows,
                                                  const BatchSink& sink) {
  if (schema->num_fields() == 1) return write_ids_only(schema, ordered_ids, std::max<size_t>(1, chunk_rows), sink);
  std::vector<RowsOfInput> inputs;
  for (const auto& b : batches) {
    KORVEL_TRY_ASSIGN(const arrow::Decimal128Array* ids, id_array(*b, id_column));
    RowsOfInput in;
    in.ids.reserve(static_cast<size_t>(ids->length()));
    for (int64_t r = 0; r < ids->length(); ++r) in.ids.push_back(from_raw(ids->raw_values() + 16 * r));
    // Captures the shared pointer by value, so the loader keeps its batch alive by itself.
    in.load = [b]() -> Result<std::shared_ptr<arrow::RecordBatch>, BuildError> { return b; };
    inputs.push_back(std::move(in));
  }
  return write_in_stable_id_order(schema, id_column, inputs, ordered_ids, chunk_rows, sink);
}

}  // namespace korvel::superfile::builder
