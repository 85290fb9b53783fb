/*
 * Checks the codecs for per-column scalar statistics and for exact value counts, both stored as
 * Arrow IPC streams. A statistics map becomes a single one-row batch whose column names join a
 * field id and a suffix, such as 2__min, and the decoder regroups the columns by that id. The
 * helpers stream_of and columns build streams by hand, so a test can break one rule at a time and
 * compare the error text. The final test flips each bit of a valid stream and checks the memory
 * alignment of whatever still decodes.
 */
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/align_util.h>
#include <gtest/gtest.h>

#include "supertable/manifest/encoding/arrow_ipc_util.h"
#include "supertable/manifest/encoding/decode_error.h"
#include "supertable/manifest/encoding/scalar_stats_codec.h"
#include "test_util.h"

using namespace korvel::supertable::manifest;
using namespace manifest_test;
using encoding::DecodeError;

namespace {

// Writes an IPC stream of the given batches (all with `schema`).
std::string stream_of(const std::shared_ptr<arrow::Schema>& schema,
                      const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  // An empty batch list still gives a valid stream with a schema and an end marker, which the
  // batch-count test uses for its zero case. A failed write or close is reported by EXPECT, so the
  // helper can still return a string.
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto w = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  for (const auto& b : batches) EXPECT_TRUE(w->WriteRecordBatch(*b).ok());
  EXPECT_TRUE(w->Close().ok());
  auto buf = sink->Finish().ValueOrDie();
  return buf->ToString();
}

// One-row stream of named columns.
std::string columns(std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols) {
  arrow::FieldVector f;
  arrow::ArrayVector a;
  for (auto& [n, arr] : cols) {
    f.push_back(arrow::field(n, arr->type()));
    a.push_back(arr);
  }
  auto schema = arrow::schema(f);
  // The row count follows the first array, so two-element arrays give a two-row batch; the other
  // arrays must have the same length. With no columns there is nothing to measure and the count is
  // 1.
  int64_t rows = a.empty() ? 1 : a[0]->length();
  return stream_of(schema, {arrow::RecordBatch::Make(schema, rows, a)});
}

std::shared_ptr<arrow::Scalar> str(const std::string& s) { return std::make_shared<arrow::StringScalar>(s); }

// Sets all six statistics, so each kind of column appears in the stream. The numbers need not
// agree with each other: min and max are integers while the value counts hold strings, and the
// round trip is still expected to succeed.
list::ScalarStatsAgg full_record() {
  list::ScalarStatsAgg s;
  s.min = i64(-5);
  s.max = i64(90);
  s.null_count = 3;
  s.sum = i64(400);
  s.hll = std::vector<uint8_t>{1, 2, 3};
  s.value_counts = list::ScalarValueCounts::from_entries({{str("b"), 1}, {str("a"), 2}});
  return s;
}

}  // namespace

// An empty map is stored as no bytes at all, not as a stream without columns, and the decoder must
// take empty input as a valid empty map.
TEST(ManifestScalarStats, EmptyMapIsZeroBytesBothWays) {
  auto enc = encoding::encode_scalar_stats({});
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->empty());
  auto dec = encoding::decode_scalar_stats({}, nullptr);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->empty());
}

// Columns are ordered by the numeric id, so 2 comes before 10 even though the text "10" sorts
// before "2" and 10 was inserted first. A statistic that is not set gets no column, which is why
// field 10 has two columns and field 2 has six.
TEST(ManifestScalarStats, ColumnOrderAndRoundTrip) {
  list::ScalarStatsMap m;
  m[10] = list::ScalarStatsAgg{i64(1), i64(2), {}, {}, {}, {}};
  m[2] = full_record();
  auto enc = encoding::encode_scalar_stats(m);
  ASSERT_TRUE(enc);
  auto batch = encoding::read_one_batch(sp(*enc));
  ASSERT_TRUE(batch);
  std::vector<std::string> names;
  for (const auto& f : (*batch)->schema()->fields()) {
    names.push_back(f->name());
    // Fields are nullable because a null in the single row is how a stream can say that a value is
    // absent.
    EXPECT_TRUE(f->nullable());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"2__min", "2__max", "2__nulls", "2__sum", "2__hll", "2__value_counts",
                                             "10__min", "10__max"}));
  auto dec = encoding::decode_scalar_stats(sp(*enc), nullptr);
  ASSERT_TRUE(dec) << dec.error().to_string();
  EXPECT_EQ(*dec, m);
}

TEST(ManifestScalarStats, MalformedStreamsAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  arrow::Int64Builder nb;
  (void)nb.AppendNull();
  auto i64_null = nb.Finish().ValueOrDie();
  // Each case breaks one rule of the column layout. A lone min fails on the totals, 1 against 0.
  // The crossed pair has equal totals, 1 and 1, so it gets past that check and fails when column 7
  // is matched with its max. The orphan has no min or max, so its totals agree at 0 and the
  // leftover statistic is what fails.
  std::vector<Case> cases = {
      {"foo suffix", columns({{"7__foo", i64(1)}}), "arrow ipc parse failed: unrecognized stats column suffix: 7__foo"},
      {"short name", columns({{"min", i64(1)}}), "arrow ipc parse failed: unrecognized stats column suffix: min"},
      {"lone min", columns({{"7__min", i64(1)}}), "arrow ipc parse failed: unpaired __min/__max columns: 1 mins vs 0 maxes"},
      {"crossed pair", columns({{"7__min", i64(1)}, {"8__max", i64(1)}}),
       "arrow ipc parse failed: column 7 has __min but no __max"},
      {"orphan", columns({{"9__nulls", u64(1)}}),
       "arrow ipc parse failed: orphan optional stat for column 9 with no __min/__max pair"},
      {"nulls type", columns({{"7__min", i64(1)}, {"7__max", i64(1)}, {"7__nulls", i64(1)}}),
       "arrow ipc parse failed: 7__nulls: __nulls column is not UInt64"},
      {"hll type", columns({{"7__min", i64(1)}, {"7__max", i64(1)}, {"7__hll", i64(1)}}),
       "arrow ipc parse failed: 7__hll: __hll column is not Binary"},
      {"two rows", columns({{"7__min", arr(arrow::int64(), "[1, 2]")},
                            {"7__max", arr(arrow::int64(), "[1, 2]")}}),
       "arrow ipc parse failed: expected exactly one row, got 2"},
      {"garbage", std::string("\x01\x02\x03", 3), ""},
  };
  (void)i64_null;
  for (const auto& c : cases) {
    auto r = encoding::decode_scalar_stats(sp(c.bytes), nullptr);
    ASSERT_FALSE(r) << c.name;
    // The garbage case has no expected text, so the error kind alone is checked for it.
    if (!c.text.empty()) EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    else EXPECT_EQ(r.error().kind(), DecodeError::Kind::ArrowIpc) << c.name;
  }
}

// Both streams have a good schema and good rows, so the number of batches is the one thing wrong.
// The error reports the number found through needed(), 0 or 2.
TEST(ManifestScalarStats, BatchCountMustBeOne) {
  auto schema = arrow::schema({arrow::field("7__min", arrow::int64()), arrow::field("7__max", arrow::int64())});
  auto b = arrow::RecordBatch::Make(schema, 1, {i64(1), i64(2)});
  for (size_t n : {0u, 2u}) {
    // The vector holds the same batch n times, which is enough because the count is refused
    // whatever the rows contain.
    std::vector<std::shared_ptr<arrow::RecordBatch>> bs(n, b);
    auto r = encoding::decode_scalar_stats(sp(stream_of(schema, bs)), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::UnexpectedBatchCount);
    EXPECT_EQ(r.error().needed(), n);
  }
}

TEST(ManifestScalarStats, NullFirstValueIsAbsentAndUnresolvedKeysVanish) {
  arrow::UInt64Builder nb;
  (void)nb.AppendNull();
  // The column is there but its one value is null. It decodes to an unset null_count, not to zero,
  // and the min and max of field 7 are kept.
  auto r = encoding::decode_scalar_stats(
      sp(columns({{"7__min", i64(1)}, {"7__max", i64(2)}, {"7__nulls", nb.Finish().ValueOrDie()}})), nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->count(7), 1u);
  EXPECT_FALSE(r->at(7).null_count);

  // The key abc is not a number. Without a name table its columns are dropped and the decode still
  // succeeds with an empty map; with a table that maps abc to 4, the same bytes give statistics
  // for field 4.
  auto named = columns({{"abc__min", i64(1)}, {"abc__max", i64(2)}});
  r = encoding::decode_scalar_stats(sp(named), nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto legacy = legacy_names("_id", {{"abc", 4}});
  r = encoding::decode_scalar_stats(sp(named), &legacy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count(4), 1u);
}

// Equal values are merged by adding their counts, so b gets 1 + 3 = 4, and the result is sorted,
// so a comes first although b was given first.
TEST(ManifestValueCounts, FromEntriesMergesSortsAndRefuses) {
  auto vc = list::ScalarValueCounts::from_entries({{str("b"), 1}, {str("a"), 2}, {str("b"), 3}});
  ASSERT_TRUE(vc);
  ASSERT_EQ(vc->entries().size(), 2u);
  EXPECT_EQ(vc->entries()[0].first->ToString(), "a");
  EXPECT_EQ(vc->entries()[0].second, 2u);
  EXPECT_EQ(vc->entries()[1].second, 4u);

  // An empty list, a zero count, a floating-point value, a sum that passes the 64-bit limit and a
  // mix of value types each make from_entries return nothing.
  EXPECT_FALSE(list::ScalarValueCounts::from_entries({}));
  EXPECT_FALSE(list::ScalarValueCounts::from_entries({{str("a"), 0}}));
  EXPECT_FALSE(list::ScalarValueCounts::from_entries({{std::make_shared<arrow::DoubleScalar>(1.0), 1}}));
  EXPECT_FALSE(list::ScalarValueCounts::from_entries({{str("a"), UINT64_MAX}, {str("a"), 1}}));
  EXPECT_FALSE(list::ScalarValueCounts::from_entries({{str("a"), 1}, {std::make_shared<arrow::Int64Scalar>(1), 1}}));
  std::vector<list::ScalarValueCounts::Entry> many;
  // The limit is 256 distinct values: 257 are refused, and removing one makes the same list
  // acceptable.
  for (int i = 0; i < 257; ++i) many.emplace_back(std::make_shared<arrow::Int64Scalar>(i), 1);
  EXPECT_FALSE(list::ScalarValueCounts::from_entries(many));
  many.pop_back();
  EXPECT_TRUE(list::ScalarValueCounts::from_entries(many));
}

TEST(ManifestValueCounts, StreamRoundTripAndRefusals) {
  auto vc = list::ScalarValueCounts::from_entries({{std::make_shared<arrow::Int32Scalar>(7), 3},
                                                   {std::make_shared<arrow::Int32Scalar>(-1), 2}});
  auto enc = encoding::encode_value_counts(vc->entries());
  ASSERT_TRUE(enc);
  auto dec = encoding::decode_value_counts(sp(*enc));
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, *vc);

  // Builds the two-column layout that the decoder expects, so each case below differs from a good
  // stream in one column. The last case leaves out the count column and bypasses this helper.
  auto two = [](std::shared_ptr<arrow::Array> v, std::shared_ptr<arrow::Array> c) {
    return columns({{"value", v}, {"count", c}});
  };
  struct Case {
    std::string bytes;
    std::string text;
  };
  std::vector<Case> cases = {
      {two(arr(arrow::utf8(), R"(["a", null])"), arr(arrow::uint64(), "[1, 1]")),
       "value counts cannot contain nulls"},
      {two(arr(arrow::utf8(), R"(["a"])"), arr(arrow::uint64(), "[0]")),
       "invalid exact value counts"},
      {two(arr(arrow::float64(), "[1.5]"), arr(arrow::uint64(), "[1]")),
       "invalid exact value counts"},
      {two(arr(arrow::utf8(), R"(["a"])"), arr(arrow::int64(), "[1]")),
       "value counts count column is not UInt64"},
      {columns({{"value", i64(1)}}), "value counts expected 2 columns, got 1"},
  };
  for (const auto& c : cases) {
    auto r = encoding::decode_value_counts(sp(c.bytes));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), "arrow ipc parse failed: " + c.text);
  }
  // 257 distinct values.
  std::string many = two(arr(arrow::int64(), [] {
                           std::string s = "[";
                           for (int i = 0; i < 257; ++i) s += (i ? "," : "") + std::to_string(i);
                           return s + "]";
                         }()),
                         arr(arrow::uint64(), [] {
                           // Every count is 1, so the zero-count rule plays no part and the
                           // refusal comes from the 257 values. It shows that the decoder holds to
                           // the same limit as from_entries.
                           std::string s = "[";
                           for (int i = 0; i < 257; ++i) s += i ? ",1" : "1";
                           return s + "]";
                         }()));
  auto r = encoding::decode_value_counts(sp(many));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "arrow ipc parse failed: invalid exact value counts");
}

TEST(ManifestScalarStats, Length1ArrayAndReadN) {
  auto two = arr(arrow::int64(), "[1, 2]");
  // The encoder takes arrays of exactly one row, and the error carries the row count it was given,
  // here 2.
  auto bad = encoding::encode_length1_array("5", two);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), encoding::EncodeError::Kind::WrongRowCount);
  EXPECT_EQ(bad.error().rows(), 2);
  auto ok = encoding::encode_length1_array("5", i64(42));
  ASSERT_TRUE(ok);
  auto back = encoding::decode_length1_array(sp(*ok));
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Equals(*i64(42)));

  // Five bytes cannot satisfy a read of eight. The error names the field being read, and the
  // cursor stays at 0, so a failed read consumes nothing.
  std::vector<uint8_t> five(5, 0);
  encoding::ByteCursor c(sp(five));
  c.pos = 0;
  auto r = encoding::read_n(c, 8, "total_tokens");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "truncated input: needed 8 bytes for total_tokens, had 5");
  EXPECT_EQ(c.pos, 0u);
}

// A flipped bit in a buffer offset of the IPC message places a column's values at an
// odd address; whatever decodes must hand out arrays whose values are aligned for
// their type, since they are read through typed pointers.
TEST(ManifestScalarStats, OneBitMutationsNeverYieldMisalignedValues) {
  list::ScalarStatsMap m;
  m[4] = list::ScalarStatsAgg{u64(7), u64(UINT64_MAX), 2, u64(40), {}, {}};
  m[9] = list::ScalarStatsAgg{i64(-1), i64(8), {}, {}, {}, {}};
  auto enc = encoding::encode_scalar_stats(m);
  ASSERT_TRUE(enc);
  // A null pointer stands for a statistic that is not set and counts as aligned, since there are
  // no values to read.
  auto aligned = [](const std::shared_ptr<arrow::Array>& a) {
    return !a || arrow::util::CheckAlignment(*a, arrow::util::kValueAlignment);
  };
  // The index runs over the bits of the whole stream: bit 13 is in byte 1, and the mask is 1 << 5.
  // Each round starts from a new copy, so exactly one bit differs from the valid stream.
  for (size_t bit = 0; bit < enc->size() * 8; ++bit) {
    std::string mutated = *enc;
    mutated[bit / 8] = static_cast<char>(mutated[bit / 8] ^ (1 << (bit % 8)));
    // A mutant that is refused is fine and is skipped. The test limits just those that still
    // decode, first as a whole batch and then through the statistics decoder.
    if (auto batch = encoding::read_one_batch(sp(mutated))) {
      std::vector<bool> misaligned;
      EXPECT_TRUE(arrow::util::CheckAlignment(**batch, arrow::util::kValueAlignment, &misaligned)) << "bit " << bit;
    }
    if (auto dec = encoding::decode_scalar_stats(sp(mutated), nullptr))
      for (const auto& [id, s] : *dec) EXPECT_TRUE(aligned(s.min) && aligned(s.max) && aligned(s.sum)) << "bit " << bit;
  }
}
