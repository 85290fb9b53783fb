/*
 * Checks how a manifest part is written to bytes and read back. Helpers build in-memory entries,
 * wrap bytes in a zstd frame, or write an entry with an older schema. The tests push the result
 * through encode_with_mode and the local decode helper, then compare entries or error kinds and
 * texts. One test goes a layer down, decoding to a generic Avro value, changing fields and
 * encoding again, to get bad content inside otherwise valid Avro. The last test hands the bytes to
 * a Python reader.
 */
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "centroids_fixture.h"
#include <fmt/format.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "supertable/manifest/part/avro.h"
#include "supertable/manifest/part/manifest_part.h"
#include "test_util.h"
#include "utils/int128.h"

using namespace korvel::supertable::manifest;
using namespace manifest_test;
using part::PartParseError;

namespace {

const Uuid kPartId = *Uuid::parse("0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");

// Two clusters of dimension 3, with counts 4 and 6 and three floats each. The optional codes also
// come one per cluster, which gives the routing form something to carry.
ClusterCentroids centroids(bool codes) {
  return make_centroids(3, {4, 6}, {1, 2, 3, 4, 5, 6},
                        codes ? std::optional<AdmitCodes>(AdmitCodes{7, 1, {0xF0, 0x0F}, {1.0f, 2.0f}})
                              : std::nullopt);
}

// Ids are drawn at random, so two calls with the same arguments give entries that compare unequal;
// a test must keep the entry it encoded. Odd n fills the optional hint and stem and even n leaves
// them unset, so a part with both covers either case.
std::shared_ptr<const SuperfileEntry> entry(int n, VectorLayout layout) {
  auto e = std::make_shared<SuperfileEntry>();
  e->superfile_id.value = Uuid::new_v4();
  e->uri.value = Uuid::new_v4();
  e->n_docs = 100 + n;
  e->id_min = -1;
  // 2^100 + n does not fit in 64 bits, so a round trip that narrowed the id would lose it.
  e->id_max = (static_cast<korvel::StableId>(1) << 100) + n;
  // The length is given because the value holds NUL bytes; built from the bare literal, the string
  // would have size 1.
  e->partition_key = std::string("\x05\x00\x00\x00", 4);
  if (n % 2) e->partition_hint = 5;
  e->scalar_stats[1] = list::ScalarStatsAgg{i64(-3), i64(9), 2, i64(30), {}, {}};
  e->scalar_stats[kBirthVersionFieldId] = list::ScalarStatsAgg{u64(4), u64(4), {}, {}, {}, {}};
  list::FtsSummaryAgg f;
  f.length_totals = list::LengthTotals{50, 10};
  f.n_terms_distinct = 12;
  e->fts_summary[2] = f;
  VectorSummary v;
  v.centroid = {0.1f, 0.2f, 0.3f};
  v.cells.push_back(CellVectorSummary{static_cast<uint32_t>(n), centroids(true)});
  e->vector_summary[3] = v;
  SubsectionOffsets so;
  so.total_size = 4096;
  so.fts = ByteRange{100, 200};
  so.open_blob = {{4000, {9, 9, 9}}};
  e->subsection_offsets = so;
  e->vector_layout = layout;
  e->birth_version = 4;
  if (n % 2) e->stem = "sales_eu";
  namespace sch = korvel::supertable::schema;
  // Field ids 1, 2 and 3 match the keys used above for the scalar, fts and vector summaries.
  e->physical_schema = std::make_shared<const sch::PhysicalSchema>(sch::PhysicalSchema{
      {{"x", sch::FieldId{1}, arrow::int64(), sch::PhysicalKind::Stored},
       {"body", sch::FieldId{2}, arrow::large_utf8(), sch::PhysicalKind::FtsIndexOnly},
       {"emb", sch::FieldId{3}, arrow::fixed_size_list(arrow::float32(), 3), sch::PhysicalKind::Vector}}});
  return e;
}

// The size before each push serves as n, so n runs 0 to 5: entries 0 and 1 are Ivf, 2 and 3
// CellPosting, 4 and 5 MultiCellIvf. The Python test relies on these positions.
part::ManifestPart sample_part() {
  part::ManifestPart p;
  p.part_id = kPartId;
  for (auto layout : {VectorLayout::Ivf, VectorLayout::CellPosting, VectorLayout::MultiCellIvf})
    for (int i = 0; i < 2; ++i) p.superfiles.push_back(entry(static_cast<int>(p.superfiles.size()), layout));
  return p;
}

// The budget starts at the largest 64-bit value and is new for each call, so no open_blob payload
// is dropped for lack of room and one decode cannot affect the next.
korvel::Result<part::ManifestPart, PartParseError> decode(const std::string& bytes) {
  BlobBudget budget{UINT64_MAX};
  return part::decode_with_blob_budget(sp(bytes), budget, nullptr);
}

// ZSTD_compressBound gives the worst-case size; the buffer is then cut to the size actually
// written, since zero bytes would otherwise trail the frame.
std::string zstd(const std::string& s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

// An object of an older generation, written with that generation's schema.
std::string old_generation(int gen, const char* version, std::optional<std::string> stem) {
  auto schema = part::avro::parse_schema(part::schema_text(gen));
  EXPECT_TRUE(schema);
  using part::avro::Value;
  // These fields are common to the three generations. Empty scalar_stats bytes mean an empty map,
  // while the fts and vector maps need a four-byte zero count. The ids are 16-byte big-endian
  // integers, so id_max is 2.
  std::vector<std::pair<std::string, Value>> f = {
      {"superfile_id", Value::string(Uuid::new_v4().to_string())},
      {"uri", Value::string(Uuid::new_v4().to_string())},
      {"n_docs", Value::long_(3)},
      {"id_min", Value::fixed(std::string(16, '\0'))},
      {"id_max", Value::fixed(std::string(15, '\0') + "\x02")},
      {"partition_key", Value::bytes_("")},
      {"partition_hint", Value::union_(0, Value::null())},
      {"scalar_stats", Value::bytes_("")},
      {"fts_summary", Value::bytes_(std::string(4, '\0'))},
      {"vector_summary", Value::bytes_(std::string(4, '\0'))},
      {"subsection_offsets", Value::union_(0, Value::null())},
      {"vector_layout", Value::union_(1, Value::string("something_else"))},
      {"birth_version", Value::long_(9)},
  };
  // Union index 0 is the null branch and 1 the value branch. The stem argument has no effect for
  // generation 1, whose record has no such field.
  if (gen >= 2) f.emplace_back("stem", stem ? Value::union_(1, Value::string(*stem)) : Value::union_(0, Value::null()));
  if (gen >= 3) f.emplace_back("physical_schema", Value::union_(0, Value::null()));
  // The version text is independent of gen, so a test can put an unsupported version on a valid
  // generation 3 body.
  auto top = Value::record({{"format_version", Value::string(version)},
                            {"part_id", Value::string(kPartId.to_string())},
                            {"superfiles", Value::array({Value::record(std::move(f))})}});
  auto out = part::avro::encode(**schema, top);
  EXPECT_TRUE(out) << out.error();
  return *out;
}

}  // namespace

// The size is 1 + 3 for the version, 1 + 36 for the id and 1 for the array. Avro lengths are
// zig-zag, so 3 is written as 0x06 and 36 as 0x48 (72), and an empty array is a single zero block
// count.
TEST(ManifestPart, EmptyPartIsTheGolden42Bytes) {
  part::ManifestPart p;
  p.part_id = kPartId;
  auto enc = part::encode_with_mode(p, part::PartForm::Full);
  ASSERT_TRUE(enc) << enc.error();
  ASSERT_EQ(enc->size(), 42u);
  // The literals must stay split: a hex escape takes all the hex digits that follow, so \x06
  // joined to 3.0 would read as \x063.
  EXPECT_EQ(*enc, std::string("\x06" "3.0" "\x48") + kPartId.to_string() + std::string(1, '\0'));
  auto d = decode(*enc);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->format_version, "3.0");
  EXPECT_EQ(d->part_id, kPartId);
  EXPECT_TRUE(d->superfiles.empty());
}

TEST(ManifestPart, EntriesOfEachLayoutRoundTripInBothForms) {
  auto p = sample_part();
  auto full = part::encode_with_mode(p, part::PartForm::Full);
  auto routing = part::encode_with_mode(p, part::PartForm::Routing);
  ASSERT_TRUE(full && routing);
  EXPECT_NE(*full, *routing);
  auto d = decode(*full);
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_EQ(d->superfiles.size(), p.superfiles.size());
  for (size_t i = 0; i < p.superfiles.size(); ++i) {
    // The full form carries floats only; admission codes are rebuilt from them.
    SuperfileEntry want = *p.superfiles[i];
    // want is a copy, so p keeps its hand-made codes for the routing comparison below.
    for (auto& cell : want.vector_summary.at(3).cells)
      cell.clusters = make_centroids(cell.clusters.dim(), cell.clusters.counts(), cell.clusters.centroids());
    EXPECT_EQ(*d->superfiles[i], want) << i;
  }
  EXPECT_EQ(d->superfiles[0]->id_min, -1);

  // The routing form differs only inside vector_summary.
  auto r = decode(*routing);
  ASSERT_TRUE(r);
  for (size_t i = 0; i < p.superfiles.size(); ++i) {
    SuperfileEntry a = *r->superfiles[i];
    EXPECT_TRUE(a.vector_summary.at(3).cells[0].clusters.centroids().empty());
    ASSERT_TRUE(a.vector_summary.at(3).cells[0].clusters.admit_codes());
    EXPECT_EQ(*a.vector_summary.at(3).cells[0].clusters.admit_codes(), *centroids(true).admit_codes());
    // The summary was checked on its own above, so the original is put back and one comparison
    // covers the remaining fields.
    a.vector_summary = p.superfiles[i]->vector_summary;
    EXPECT_EQ(a, *p.superfiles[i]);
  }
  // Same input, same bytes: the part is content-addressed.
  EXPECT_EQ(*part::encode_with_mode(p, part::PartForm::Full), *full);
}

TEST(ManifestPart, IdBoundsAreBigEndianTwosComplement) {
  part::ManifestPart p;
  p.part_id = kPartId;
  auto e = std::make_shared<SuperfileEntry>(*entry(0, VectorLayout::Ivf));
  e->scalar_stats.clear();
  e->fts_summary.clear();
  e->vector_summary.clear();
  e->subsection_offsets.reset();
  e->physical_schema.reset();
  e->id_min = -1;
  e->id_max = 258;
  p.superfiles = {e};
  auto enc = *part::encode_with_mode(p, part::PartForm::Full);
  std::string ones(16, '\xff');
  std::string be258 = std::string(14, '\0') + "\x01\x02";
  // An Avro fixed has no length prefix, so the two bounds lie next to each other: sixteen 0xff for
  // -1, then fourteen zeros and 01 02 for 258, which is 1 * 256 + 2.
  EXPECT_NE(enc.find(ones + be258), std::string::npos);
}

// A zstd frame is told from plain Avro by its leading magic bytes 28 b5 2f fd. Half a frame and
// the magic followed by text both keep that prefix, so they are reported as zstd failures and do
// not fall back to Avro.
TEST(ManifestPart, ZstdFramedObjectsDecodeTheSame) {
  auto enc = *part::encode_with_mode(sample_part(), part::PartForm::Full);
  auto z = zstd(enc);
  auto a = decode(enc), b = decode(z);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->superfiles.size(), b->superfiles.size());
  for (size_t i = 0; i < a->superfiles.size(); ++i) EXPECT_TRUE(*a->superfiles[i] == *b->superfiles[i]);
  auto cut = decode(z.substr(0, z.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), PartParseError::Kind::Zstd);
  auto junk = decode(std::string("\x28\xb5\x2f\xfd", 4) + "not a frame");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().to_string().starts_with("zstd decompress failed: "));
  // Shorter than the magic: read as Avro, never as zstd.
  auto tiny = decode(std::string("\x28\xb5\x2f", 3));
  // As Avro, 0x28 is the zig-zag form of 20, a string length with just two bytes behind it.
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().kind(), PartParseError::Kind::Avro);
}

TEST(ManifestPart, VersionsAndGenerations) {
  struct Case {
    const char* version;
    bool ok;
  };
  // The major version decides, and it must be written plainly: 3.9 and a bare 3 pass, while 10.0,
  // 03.0 and the empty text fail. The cases share the same valid body layout.
  for (auto c : {Case{"3.9", true}, Case{"3", true}, Case{"4.0", false}, Case{"10.0", false}, Case{"03.0", false},
                 Case{"", false}}) {
    auto d = decode(old_generation(3, c.version, std::nullopt));
    EXPECT_EQ(d.has_value(), c.ok) << c.version;
    if (!c.ok) {
      EXPECT_EQ(d.error().kind(), PartParseError::Kind::IncompatibleMajorVersion);
      EXPECT_EQ(d.error().to_string(), fmt::format("incompatible major version: got {}, supported 3.0", c.version));
    }
  }
  // A field that the older generation lacks comes back unset, and the unknown layout text is read
  // as Ivf instead of failing the part.
  auto g1 = decode(old_generation(1, "1.0", std::nullopt));
  ASSERT_TRUE(g1) << g1.error().to_string();
  EXPECT_FALSE(g1->superfiles[0]->stem);
  EXPECT_EQ(g1->superfiles[0]->vector_layout, VectorLayout::Ivf);
  EXPECT_EQ(g1->superfiles[0]->birth_version, 9u);
  EXPECT_EQ(g1->superfiles[0]->id_max, 2);
  auto g2 = decode(old_generation(2, "2.0", "q3_sales"));
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->superfiles[0]->stem, "q3_sales");
  EXPECT_FALSE(g2->superfiles[0]->physical_schema);
}

// The reader refuses a bad stem and does not repair it. The empty text is a present string, which
// differs from a null stem; null is accepted.
TEST(ManifestPart, UnnormalizedStemsAreRefused) {
  for (const char* bad : {"Sales", "a b", "_a", "a_", ""}) {
    auto d = decode(old_generation(2, "2.0", std::string(bad)));
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().kind(), PartParseError::Kind::UnnormalizedStem);
    EXPECT_EQ(d.error().to_string(), fmt::format("stem is not a normalized storage-safe label: \"{}\"", bad));
  }
}

TEST(ManifestPart, MalformedFieldsAndCorruptBytes) {
  part::ManifestPart p;
  p.part_id = kPartId;
  auto enc = *part::encode_with_mode(p, part::PartForm::Full);
  std::string bad_id = enc;
  // Byte 0 is the version length, 1 to 3 the version and 4 the id length, so byte 5 is the first
  // id character, and z is not a hex digit.
  bad_id[5] = 'z';
  auto d = decode(bad_id);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().to_string().starts_with("malformed superfile_id uuid: ")) << d.error().to_string();

  // Negative n_docs.
  auto e = std::make_shared<SuperfileEntry>(*entry(0, VectorLayout::Ivf));
  p.superfiles = {e};
  auto good = *part::encode_with_mode(p, part::PartForm::Full);
  auto schema = *part::avro::parse_schema(part::schema_text(3));
  auto value = *part::avro::decode(*schema, sp(good));
  // fields[2] is superfiles, after format_version and part_id, and rec refers into value. The
  // edits below build up from one step to the next, so each step must undo earlier damage before
  // it tests something else.
  auto& rec = value.fields[2].second.items[0];
  for (auto& [k, v] : rec.fields)
    if (k == "n_docs") v.number = -1;
  auto neg = decode(*part::avro::encode(*schema, value));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().to_string(), "schema mismatch: negative n_docs -1");

  // Every truncation of a valid object fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    // The last byte of a valid part is the zero block count that closes the array, so a cut of
    // even one byte leaves the array open.
    auto t = decode(good.substr(0, n));
    EXPECT_FALSE(t) << n;
  }
  // Corrupt summary bytes surface as SummaryDecode with the decoder's error as source.
  for (auto& [k, v] : rec.fields) {
    // n_docs was left at -1 above; without this reset that error could hide the summary one.
    if (k == "n_docs") v.number = 1;
    if (k == "fts_summary") v.bytes = "\x01";
  }
  auto sd = decode(*part::avro::encode(*schema, value));
  ASSERT_FALSE(sd);
  EXPECT_EQ(sd.error().kind(), PartParseError::Kind::SummaryDecode);
  ASSERT_NE(sd.error().source(), nullptr);
  EXPECT_EQ(sd.error().to_string(), "per-summary decode failed: truncated input: needed 4 bytes for fts_map_n, had 1");

  // A physical schema naming a column kind this reader does not know is refused, as are
  // bytes that are not an IPC stream.
  auto kind_field = arrow::field("v", arrow::int64(), true, arrow::key_value_metadata({"korvel:physical"}, {"hnsw"}));
  // Closing the writer without a batch gives a stream that holds just the schema, which is enough
  // because the column kind is stored in the field metadata.
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  (void)arrow::ipc::MakeStreamWriter(sink, arrow::schema({kind_field})).ValueOrDie()->Close();
  const std::string unknown_kind = sink->Finish().ValueOrDie()->ToString();
  for (const auto& [bytes, message] : std::vector<std::pair<std::string, std::string>>{
           {unknown_kind, "schema mismatch: physical schema: unknown column kind 'hnsw'"},
           {"not ipc", "schema mismatch: physical schema IPC: "}}) {
    for (auto& [k, v] : rec.fields) {
      // Puts back a valid empty map, so the one-byte summary from the previous step cannot cause
      // the refusal.
      if (k == "fts_summary") v.bytes = std::string(4, '\0');
      if (k == "physical_schema") v = part::avro::Value::union_(1, part::avro::Value::bytes_(bytes));
    }
    auto ps = decode(*part::avro::encode(*schema, value));
    ASSERT_FALSE(ps) << message;
    EXPECT_EQ(ps.error().kind(), PartParseError::Kind::SchemaMismatch);
    EXPECT_TRUE(ps.error().to_string().starts_with(message)) << ps.error().to_string();
  }
}

TEST(ManifestPart, AvroDecoderRefusesHostileLengths) {
  auto schema = *part::avro::parse_schema(part::schema_text(3));
  // version "3.0", part id of 36 chars, then an array claiming 2^40 entries.
  std::string s = std::string("\x06" "3.0" "\x48") + kPartId.to_string();
  // No entry follows this block count; a decoder that reserved room by the count alone would ask
  // for over a trillion entries.
  part::avro::write_long(s, int64_t{1} << 40);
  auto r = part::avro::decode(*schema, sp(s));
  ASSERT_FALSE(r);
  std::string neg = "\x05";  // zig-zag -3 as a string length
  part::avro::Schema str;
  str.type = part::avro::Type::String;
  EXPECT_FALSE(part::avro::decode(str, sp(neg)));
  // Each 0xff has the continuation bit set, and a 64-bit varint takes at most ten bytes, so eleven
  // of them cannot form a length.
  std::string overlong(11, '\xff');
  EXPECT_FALSE(part::avro::decode(str, sp(overlong)));
}

// Upper-case digits are read too, and 63 or 65 digits are refused. The last case drops a digit
// before adding g, which keeps the length at 64, so the refusal is about the character.
TEST(ManifestContentHash, HexForms) {
  auto h = part::ContentHash::of(std::string_view("abc"));
  std::string hex = h.to_hex();
  EXPECT_EQ(hex.size(), 64u);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto back = part::ContentHash::from_hex(upper);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_hex(), hex);
  EXPECT_FALSE(part::ContentHash::from_hex(hex.substr(1)));
  EXPECT_FALSE(part::ContentHash::from_hex(hex + "0"));
  EXPECT_FALSE(part::ContentHash::from_hex("g" + hex.substr(1)));
}

// Proves the bytes are standard Avro: an independent decoder reads them with the
// schema text alone.
TEST(ManifestPart, IndependentAvroReaderDecodesOurParts) {
  if (std::system("python3 -c 'import fastavro' >/dev/null 2>&1") != 0) GTEST_SKIP() << "fastavro not installed";
  auto dir = std::filesystem::temp_directory_path() / ("korvel_part_" + Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  auto p = sample_part();
  auto enc = *part::encode_with_mode(p, part::PartForm::Full);
  // Each ofstream is a temporary that closes at the end of its statement, so the files are
  // complete before Python starts.
  std::ofstream(dir / "part.avro", std::ios::binary) << enc;
  std::ofstream(dir / "schema.json") << part::schema_text(3);
  std::ofstream(dir / "read.py") << R"(import json, sys, io, fastavro
schema = fastavro.parse_schema(json.load(open(sys.argv[1] + '/schema.json')))
data = open(sys.argv[1] + '/part.avro', 'rb').read()
buf = io.BytesIO(data)
rec = fastavro.schemaless_reader(buf, schema)
assert buf.tell() == len(data), 'trailing bytes'
sf = rec['superfiles']
print(rec['format_version'], rec['part_id'], len(sf), sf[0]['n_docs'], sf[0]['id_min'].hex(),
      sf[1]['stem'], sf[2]['vector_layout'], sf[0]['birth_version'], sf[1]['partition_hint'])
)";
  // Standard error is merged into the output, so a Python traceback shows up in the message of the
  // exit-code check.
  std::string cmd = "python3 " + (dir / "read.py").string() + " " + dir.string() + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int rc = pclose(f);
  // Removed before the result is checked, so a failed ASSERT on it does not leave the directory
  // behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rc, 0) << out;
  // Entry 0 gives 100 docs, id_min -1 as 32 f digits and birth version 4; entry 1 is odd and gives
  // the stem and hint 5; entry 2 gives cell_posting.
  EXPECT_EQ(out, fmt::format("3.0 {} 6 100 {} sales_eu cell_posting 4 5\n", kPartId.to_string(), std::string(32, 'f')));
}
