/*
 * Turns per-field scalar statistics into Arrow IPC streams and back. Encoding builds parallel
 * lists of fields and one-value arrays and hands them to write_ipc_stream. Decoding goes through
 * read_one_batch, which owns a copy of the input, validates it and insists on a single batch
 * before any column is interpreted. Value counts are a complete stream of their own, stored as
 * bytes in one Binary cell of the outer row, so both directions nest. Decoded arrays share the
 * buffers of the copied stream, and a decoding failure yields an error, not a partial map.
 */
#include "supertable/manifest/encoding/scalar_stats_codec.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/align_util.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "supertable/manifest/encoding/arrow_ipc_util.h"

namespace korvel::supertable::manifest::encoding {

namespace {

// The order must match Suffix, because classify casts the array index to the enum. No entry is the
// tail of another, so at most one can match a name.
constexpr std::string_view kSuffixes[] = {"__min", "__max", "__nulls", "__sum", "__hll", "__value_counts"};
enum Suffix { kMin, kMax, kNulls, kSum, kHll, kValueCounts, kNone };

// Strips the matching suffix and returns the rest as a view into name, so name must outlive
// prefix: "12__value_counts" gives kValueCounts and "12", and a bare "__min" gives an empty
// prefix. Without a match, prefix is left untouched.
Suffix classify(std::string_view name, std::string_view& prefix) {
  for (int i = 0; i < 6; ++i) {
    if (name.size() >= kSuffixes[i].size() && name.ends_with(kSuffixes[i])) {
      prefix = name.substr(0, name.size() - kSuffixes[i].size());
      return static_cast<Suffix>(i);
    }
  }
  return kNone;
}

std::shared_ptr<arrow::Array> one_u64(uint64_t v) {
  arrow::UInt64Builder b;
  (void)b.Append(v);
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> one_binary(std::span<const uint8_t> v) {
  arrow::BinaryBuilder b;
  (void)b.Append(v.data(), static_cast<int32_t>(v.size()));
  return b.Finish().ValueOrDie();
}

std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Each column must hold exactly rows values of the type its field declares; Validate refuses a
// mismatch before anything is written. The result is a self-contained stream: schema, one batch,
// end marker.
Result<std::string, EncodeError> write_ipc_stream(const std::shared_ptr<arrow::Schema>& schema,
                                                  const std::vector<std::shared_ptr<arrow::Array>>& columns,
                                                  int64_t rows) {
  auto batch = arrow::RecordBatch::Make(schema, rows, columns);
  auto st = batch->Validate();
  if (!st.ok()) return unexpected(EncodeError::arrow_ipc(st.ToString()));
  auto sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return unexpected(EncodeError::arrow_ipc(sink.status().ToString()));
  auto writer = arrow::ipc::MakeStreamWriter(*sink, schema, arrow::ipc::IpcWriteOptions::Defaults());
  if (!writer.ok()) return unexpected(EncodeError::arrow_ipc(writer.status().ToString()));
  st = (*writer)->WriteRecordBatch(*batch);
  // Close writes the end-of-stream marker, so it has to come before the sink is finished and its
  // buffer taken.
  if (st.ok()) st = (*writer)->Close();
  if (!st.ok()) return unexpected(EncodeError::arrow_ipc(st.ToString()));
  auto buf = (*sink)->Finish();
  if (!buf.ok()) return unexpected(EncodeError::arrow_ipc(buf.status().ToString()));
  return std::string(reinterpret_cast<const char*>((*buf)->data()), static_cast<size_t>((*buf)->size()));
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>, DecodeError> read_ipc_batches(
    std::span<const uint8_t> bytes) {
  // Copy into an owned, aligned buffer: decoded arrays reference it and must not
  // outlive the caller's bytes.
  auto alloc = arrow::AllocateBuffer(static_cast<int64_t>(bytes.size()));
  if (!alloc.ok()) return unexpected(DecodeError::arrow_ipc(alloc.status().message()));
  std::shared_ptr<arrow::Buffer> buf = std::move(*alloc);
  // The data pointer of an empty span may be null, which memcpy does not allow even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(buf->mutable_data(), bytes.data(), bytes.size());
  // A message may place a body buffer at any offset; values are read through typed
  // pointers, so the reader copies every misaligned buffer to aligned memory.
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buf), options);
  if (!reader.ok()) return unexpected(DecodeError::arrow_ipc(reader.status().message()));
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto st = (*reader)->ReadNext(&batch);
    if (!st.ok()) return unexpected(DecodeError::arrow_ipc(st.message()));
    if (!batch) break;
    // Corrupt bodies must be refused here, before any value is read.
    st = batch->ValidateFull();
    if (!st.ok()) return unexpected(DecodeError::arrow_ipc(st.message()));
    std::vector<bool> misaligned;
    // kValueAlignment checks each buffer against the needs of its own value type, for example 8
    // bytes for UInt64, not against one fixed alignment.
    if (!arrow::util::CheckAlignment(*batch, arrow::util::kValueAlignment, &misaligned))
      return unexpected(DecodeError::arrow_ipc("misaligned buffer"));
    out.push_back(std::move(batch));
  }
  return out;
}

// Both zero batches and more than one are refused, so callers can take the batch as the whole
// content. Its row and column counts are left for them to check.
Result<std::shared_ptr<arrow::RecordBatch>, DecodeError> read_one_batch(std::span<const uint8_t> bytes) {
  KORVEL_TRY_ASSIGN(auto batches, read_ipc_batches(bytes));
  if (batches.size() != 1) return unexpected(DecodeError::unexpected_batch_count(batches.size()));
  return batches[0];
}

Result<std::string, EncodeError> encode_scalar_stats(const list::ScalarStatsMap& stats) {
  if (stats.empty()) return std::string();
  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::Array>> cols;
  auto add = [&](std::string name, std::shared_ptr<arrow::Array> a) {
    fields.push_back(arrow::field(std::move(name), a->type(), /*nullable=*/true));
    cols.push_back(std::move(a));
  };
  // Optional statistics that are absent get no column at all. Field 7 with only a null count of 3
  // besides its bounds becomes "7__min", "7__max" and "7__nulls", the last holding 3.
  for (const auto& [id, s] : stats) {  // std::map: ascending numeric field ids
    std::string key = std::to_string(id);
    add(key + "__min", s.min);
    add(key + "__max", s.max);
    if (s.null_count) add(key + "__nulls", one_u64(*s.null_count));
    if (s.sum) add(key + "__sum", s.sum);
    if (s.hll) add(key + "__hll", one_binary(*s.hll));
    if (!s.min || !s.max || s.min->length() != 1 || s.max->length() != 1 || (s.sum && s.sum->length() != 1))
      return unexpected(EncodeError::arrow_ipc(
          fmt::format("invariant: statistics of field {} are not one-value arrays", id)));
    if (s.value_counts) {
      // The nested stream is built in full first, then stored as the single value of a Binary
      // column; decode_scalar_stats hands those bytes back to decode_value_counts.
      auto vc = encode_value_counts(s.value_counts->entries());
      if (!vc)
        return unexpected(EncodeError::arrow_ipc(
            "invariant: value counts built from Arrow values must encode: " + vc.error().to_string()));
      add(key + "__value_counts", one_binary(as_span(*vc)));
    }
  }
  auto out = write_ipc_stream(arrow::schema(std::move(fields)), cols, 1);
  if (!out) return unexpected(EncodeError::arrow_ipc("invariant: " + out.error().text()));
  return out;
}

Result<list::ScalarStatsMap, DecodeError> decode_scalar_stats(std::span<const uint8_t> bytes,
                                                              const LegacyNames* legacy) {
  list::ScalarStatsMap out;
  // encode_scalar_stats writes an empty map as zero bytes, which is not a valid IPC stream, so
  // this must return before read_one_batch.
  if (bytes.empty()) return out;
  KORVEL_TRY_ASSIGN(auto batch, read_one_batch(bytes));
  if (batch->num_rows() != 1)
    return unexpected(DecodeError::arrow_ipc(fmt::format("expected exactly one row, got {}", batch->num_rows())));

  // Columns may arrive in any order, so they are first gathered by prefix text and joined
  // afterwards. min, max and sum keep whatever Arrow type the stream gives them; the other three
  // have a fixed type, checked before the cast.
  std::map<std::string, std::shared_ptr<arrow::Array>, std::less<>> mins, maxs, sums;
  std::map<std::string, uint64_t, std::less<>> nulls;
  std::map<std::string, std::vector<uint8_t>, std::less<>> hlls;
  std::map<std::string, list::ScalarValueCounts, std::less<>> vcs;
  const auto& schema = *batch->schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    const std::string& name = schema.field(i)->name();
    std::string_view pv;
    Suffix sfx = classify(name, pv);
    std::string prefix(pv);
    auto col = batch->column(i);
    switch (sfx) {
      case kNone:
        return unexpected(DecodeError::arrow_ipc(fmt::format("unrecognized stats column suffix: {}", name)));
      case kMin: mins[prefix] = col; break;
      case kMax: maxs[prefix] = col; break;
      case kSum: sums[prefix] = col; break;
      case kNulls: {
        if (col->type_id() != arrow::Type::UINT64)
          return unexpected(DecodeError::arrow_ipc(fmt::format("{}: __nulls column is not UInt64", name)));
        // Clearing first makes the last of several columns with the same name decide, even when
        // its value is null: a 5 followed by a null leaves no null count.
        nulls.erase(prefix);
        if (col->length() > 0 && col->IsValid(0))
          nulls[prefix] = static_cast<const arrow::UInt64Array&>(*col).Value(0);
        break;
      }
      case kHll: {
        if (col->type_id() != arrow::Type::BINARY)
          return unexpected(DecodeError::arrow_ipc(fmt::format("{}: __hll column is not Binary", name)));
        hlls.erase(prefix);
        if (col->length() > 0 && col->IsValid(0)) {
          auto v = static_cast<const arrow::BinaryArray&>(*col).GetView(0);
          // The view points into the batch, so the bytes are copied to let the statistics outlive
          // it.
          hlls[prefix] = std::vector<uint8_t>(v.begin(), v.end());
        }
        break;
      }
      case kValueCounts: {
        if (col->type_id() != arrow::Type::BINARY)
          return unexpected(DecodeError::arrow_ipc(fmt::format("{}: __value_counts column is not Binary", name)));
        vcs.erase(prefix);
        if (col->length() > 0 && col->IsValid(0)) {
          auto v = static_cast<const arrow::BinaryArray&>(*col).GetView(0);
          // The nested bytes pass through read_ipc_batches again, which gives them their own
          // aligned copy and full validation. An error in them fails the whole map, not just this
          // field.
          KORVEL_TRY_ASSIGN(auto decoded, decode_value_counts({reinterpret_cast<const uint8_t*>(v.data()), v.size()}));
          vcs.insert_or_assign(prefix, std::move(decoded));
        }
        break;
      }
    }
  }
  // Equal sizes plus the lookup of each min in maxs below prove that both hold the same prefixes.
  // With mins {1, 2} and maxs {1, 3} the sizes agree, and the missing max for 2 is caught in the
  // loop.
  if (mins.size() != maxs.size())
    return unexpected(DecodeError::arrow_ipc(
        fmt::format("unpaired __min/__max columns: {} mins vs {} maxes", mins.size(), maxs.size())));
  for (auto& [prefix, mn] : mins) {
    auto mx = maxs.find(prefix);
    if (mx == maxs.end())
      return unexpected(DecodeError::arrow_ipc(fmt::format("column {} has __min but no __max", prefix)));
    list::ScalarStatsAgg agg;
    agg.min = mn;
    agg.max = mx->second;
    // Each optional statistic is removed once taken, so that whatever remains after the loop has
    // no min/max pair.
    if (auto it = nulls.find(prefix); it != nulls.end()) { agg.null_count = it->second; nulls.erase(it); }
    if (auto it = sums.find(prefix); it != sums.end()) { agg.sum = it->second; sums.erase(it); }
    if (auto it = hlls.find(prefix); it != hlls.end()) { agg.hll = std::move(it->second); hlls.erase(it); }
    if (auto it = vcs.find(prefix); it != vcs.end()) { agg.value_counts = std::move(it->second); vcs.erase(it); }
    // A key that does not parse is skipped, not refused. This comes after the removals above;
    // skipping earlier would leave the optional statistics of that key behind and report them as
    // orphans.
    auto id = schema::parse_wire_key(prefix, legacy);
    if (!id) continue;
    // If two prefixes parse to the same id, the one later in text order wins, since mins is sorted
    // as strings.
    out.insert_or_assign(id->value, std::move(agg));
  }
  const std::string* orphan = nullptr;
  if (!nulls.empty()) orphan = &nulls.begin()->first;
  else if (!sums.empty()) orphan = &sums.begin()->first;
  else if (!hlls.empty()) orphan = &hlls.begin()->first;
  else if (!vcs.empty()) orphan = &vcs.begin()->first;
  if (orphan)
    return unexpected(DecodeError::arrow_ipc(
        fmt::format("orphan optional stat for column {} with no __min/__max pair", *orphan)));
  return out;
}

// The first entry fixes the type of the value column; a later scalar of another type makes
// AppendScalar fail. An empty list is refused because it offers no type to build with.
Result<std::string, EncodeError> encode_value_counts(const std::vector<list::ScalarValueCounts::Entry>& entries) {
  if (entries.empty() || !entries[0].first)
    return unexpected(EncodeError::arrow_ipc("value counts need at least one value"));
  auto type = entries[0].first->type;
  std::unique_ptr<arrow::ArrayBuilder> vb;
  auto st = arrow::MakeBuilder(arrow::default_memory_pool(), type, &vb);
  if (!st.ok()) return unexpected(EncodeError::arrow_ipc(st.ToString()));
  arrow::UInt64Builder cb;
  for (const auto& [v, c] : entries) {
    st = vb->AppendScalar(*v);
    if (!st.ok()) return unexpected(EncodeError::arrow_ipc(st.ToString()));
    (void)cb.Append(c);
  }
  auto va = vb->Finish();
  if (!va.ok()) return unexpected(EncodeError::arrow_ipc(va.status().ToString()));
  auto ca = cb.Finish();
  if (!ca.ok()) return unexpected(EncodeError::arrow_ipc(ca.status().ToString()));
  auto schema = arrow::schema({arrow::field("value", type, false), arrow::field("count", arrow::uint64(), false)});
  return write_ipc_stream(schema, {*va, *ca}, static_cast<int64_t>(entries.size()));
}

// Takes the columns by position, values first and counts second; their names are not checked.
Result<list::ScalarValueCounts, DecodeError> decode_value_counts(std::span<const uint8_t> bytes) {
  KORVEL_TRY_ASSIGN(auto batch, read_one_batch(bytes));
  if (batch->num_columns() != 2)
    return unexpected(DecodeError::arrow_ipc(fmt::format("value counts expected 2 columns, got {}", batch->num_columns())));
  auto values = batch->column(0);
  auto counts = batch->column(1);
  if (counts->type_id() != arrow::Type::UINT64)
    return unexpected(DecodeError::arrow_ipc("value counts count column is not UInt64"));
  if (values->length() != counts->length())
    return unexpected(DecodeError::arrow_ipc("value counts value/count lengths differ"));
  // More rows than the invariant admits cannot become value counts; refuse before
  // converting each row.
  if (values->length() > 256) return unexpected(DecodeError::arrow_ipc("invalid exact value counts"));
  const auto& c = static_cast<const arrow::UInt64Array&>(*counts);
  std::vector<list::ScalarValueCounts::Entry> entries;
  for (int64_t i = 0; i < values->length(); ++i) {
    if (values->IsNull(i) || c.IsNull(i))
      return unexpected(DecodeError::arrow_ipc("value counts cannot contain nulls"));
    auto s = values->GetScalar(i);
    if (!s.ok()) return unexpected(DecodeError::arrow_ipc(s.status().message()));
    entries.emplace_back(std::move(*s), c.Value(i));
  }
  // from_entries has the last word on whether the pairs form valid counts; the checks above cover
  // only layout, size and nulls.
  auto vc = list::ScalarValueCounts::from_entries(std::move(entries));
  if (!vc) return unexpected(DecodeError::arrow_ipc("invalid exact value counts"));
  return std::move(*vc);
}

Result<std::string, EncodeError> encode_length1_array(std::string_view name, const std::shared_ptr<arrow::Array>& array) {
  if (!array) return unexpected(EncodeError::wrong_row_count(0));
  if (array->length() != 1) return unexpected(EncodeError::wrong_row_count(array->length()));
  auto schema = arrow::schema({arrow::field(std::string(name), array->type(), true)});
  return write_ipc_stream(schema, {array}, 1);
}

// Neither the column name nor its type is checked, so a caller that needs a certain type has to
// test for it before casting. The returned array keeps the copied buffer alive, so bytes may be
// released afterwards.
Result<std::shared_ptr<arrow::Array>, DecodeError> decode_length1_array(std::span<const uint8_t> bytes) {
  KORVEL_TRY_ASSIGN(auto batch, read_one_batch(bytes));
  if (batch->num_columns() != 1)
    return unexpected(DecodeError::arrow_ipc(fmt::format("expected exactly one column, got {}", batch->num_columns())));
  if (batch->num_rows() != 1)
    return unexpected(DecodeError::arrow_ipc(fmt::format("expected exactly one row, got {}", batch->num_rows())));
  return batch->column(0);
}

}  // namespace korvel::supertable::manifest::encoding
