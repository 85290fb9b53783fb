/*
 * Converts a ManifestPart to and from Avro bytes. Encoding builds a generic record for each
 * superfile entry with entry_record and writes the whole tree under the newest schema. Decoding
 * inflates the input if it is a zstd frame, reads the version string, picks the schema of that
 * generation and rebuilds the entries from the decoded tree through decode_superfile and the take_
 * helpers. The schema texts, the field order in entry_record and the names looked up in
 * decode_superfile have to change together. The three parsed schemas are built once and shared by
 * all calls.
 */
#include "supertable/manifest/part/manifest_part.h"

#include <fmt/format.h>
#include <zstd.h>

#include <mutex>

#include "supertable/manifest/encoding/fts_summary_codec.h"
#include "supertable/manifest/encoding/scalar_stats_codec.h"
#include "supertable/manifest/encoding/vector_summary_codec.h"
#include "supertable/manifest/part/avro.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::part {

namespace {

using avro::Value;

// Builds the schema of one generation. Avro records store no field names, so old bytes can be read
// only if the fields keep their order and types; that is why later generations just append to the
// entry record. Generation 1 has 13 entry fields, generation 2 has 14 and generation 3 has 15.
std::string make_schema_text(int generation) {
  std::string entry_fields =
      R"({"name":"superfile_id","type":"string"},)"
      R"({"name":"uri","type":"string"},)"
      R"({"name":"n_docs","type":"long"},)"
      R"({"name":"id_min","type":{"type":"fixed","name":"IdMin","size":16}},)"
      R"({"name":"id_max","type":{"type":"fixed","name":"IdMax","size":16}},)"
      R"({"name":"partition_key","type":"bytes"},)"
      R"({"name":"partition_hint","type":["null","int"],"default":null},)"
      R"({"name":"scalar_stats","type":"bytes"},)"
      R"({"name":"fts_summary","type":"bytes"},)"
      R"({"name":"vector_summary","type":"bytes"},)"
      R"({"name":"subsection_offsets","type":["null","bytes"],"default":null},)"
      R"({"name":"vector_layout","type":["null","string"],"default":null},)"
      R"({"name":"birth_version","type":"long","default":0})";
  if (generation >= 2) entry_fields += R"(,{"name":"stem","type":["null","string"],"default":null})";
  if (generation >= 3) entry_fields += R"(,{"name":"physical_schema","type":["null","bytes"],"default":null})";
  return R"({"type":"record","name":"ManifestPart","fields":[)"
         R"({"name":"format_version","type":"string"},)"
         R"({"name":"part_id","type":"string"},)"
         R"({"name":"superfiles","type":{"type":"array","items":{"type":"record","name":"SuperfileEntry","fields":[)" +
         entry_fields + "]}}}]}";
}

// Both arrays are indexed by generation minus one.
struct Schemas {
  std::string text[3];
  avro::SchemaPtr schema[3];
};

const Schemas& schemas() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // references and views handed out from it stay valid while the program runs.
  static const Schemas s = [] {
    Schemas out;
    for (int g = 1; g <= 3; ++g) {
      out.text[g - 1] = make_schema_text(g);
      // The texts are constants: a parse failure is a programming fault caught by the
      // tests, and leaves the schema null so that decodes fail with an Avro error.
      auto parsed = avro::parse_schema(out.text[g - 1]);
      if (parsed) out.schema[g - 1] = *parsed;
    }
    return out;
  }();
  return s;
}

// Writes the id as 16 bytes, most significant first, filling from the end: 258 becomes fourteen
// zero bytes, then 01 and 02.
std::string id_to_be(StableId v) {
  std::string out(16, '\0');
  auto u = static_cast<UInt128>(v);
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint8_t>(u));
    u >>= 8;
  }
  return out;
}

StableId id_from_be(std::string_view b) {
  UInt128 u = 0;
  // The cast to uint8_t matters where char is signed: a byte of FF would otherwise widen to all
  // ones and overwrite the bits gathered so far. The caller, take_id, ensures there are exactly 16
  // bytes.
  for (char c : b) u = (u << 8) | static_cast<uint8_t>(c);
  return static_cast<StableId>(u);
}

// Only a view: the string must outlive the span and stay unmodified.
std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds the fields in the exact order of the generation 3 schema. The encoder compares names
// position by position, so a field added here without a matching change to the schema text makes
// every encode of a part with entries fail.
Result<Value, std::string> entry_record(const SuperfileEntry& e, PartForm form) {
  auto stats = encoding::encode_scalar_stats(e.scalar_stats);
  if (!stats) return unexpected(stats.error().to_string());
  // The form has no other effect on the record: it sets only the flag passed to the vector summary
  // codec.
  KORVEL_TRY_ASSIGN(auto vec, encoding::encode_vector_summary_map(e.vector_summary, form == PartForm::Routing));
  std::vector<std::pair<std::string, Value>> f;
  f.emplace_back("superfile_id", Value::string(e.superfile_id.to_string()));
  f.emplace_back("uri", Value::string(e.uri.to_string()));
  // Avro's long is signed. A larger count would turn negative in the cast, and decode_superfile
  // refuses negative counts.
  if (e.n_docs > static_cast<uint64_t>(INT64_MAX))
    return unexpected(fmt::format("invariant: n_docs {} does not fit a long", e.n_docs));
  f.emplace_back("n_docs", Value::long_(static_cast<int64_t>(e.n_docs)));
  f.emplace_back("id_min", Value::fixed(id_to_be(e.id_min)));
  f.emplace_back("id_max", Value::fixed(id_to_be(e.id_max)));
  f.emplace_back("partition_key", Value::bytes_(e.partition_key));
  // The nullable fields are declared as ["null", type], so branch 0 is the empty case and branch 1
  // carries the value. The same pattern serves the other optional fields below.
  f.emplace_back("partition_hint",
                 e.partition_hint ? Value::union_(1, Value::int_(*e.partition_hint)) : Value::union_(0, Value::null()));
  f.emplace_back("scalar_stats", Value::bytes_(std::move(*stats)));
  f.emplace_back("fts_summary", Value::bytes_(encoding::encode_fts_summary_map(e.fts_summary)));
  f.emplace_back("vector_summary", Value::bytes_(std::move(vec)));
  f.emplace_back("subsection_offsets", e.subsection_offsets
                                           ? Value::union_(1, Value::bytes_(encode_subsection_offsets(*e.subsection_offsets)))
                                           : Value::union_(0, Value::null()));
  const std::string_view layout = superfile::vector::vector_layout_name(e.vector_layout);
  // Always takes the string branch, although the schema also allows null.
  f.emplace_back("vector_layout", Value::union_(1, Value::string(std::string(layout))));
  if (e.birth_version > static_cast<uint64_t>(INT64_MAX))
    return unexpected(fmt::format("invariant: birth_version {} does not fit a long", e.birth_version));
  f.emplace_back("birth_version", Value::long_(static_cast<int64_t>(e.birth_version)));
  f.emplace_back("stem", e.stem ? Value::union_(1, Value::string(*e.stem)) : Value::union_(0, Value::null()));
  f.emplace_back("physical_schema", e.physical_schema
                                        ? Value::union_(1, Value::bytes_(e.physical_schema->to_ipc()))
                                        : Value::union_(0, Value::null()));
  return Value::record(std::move(f));
}

using PE = PartParseError;

// Inflates chunk by chunk, without relying on any size the input declares. The stream is a raw C
// handle, so each return after its creation has to free it first.
Result<std::string, PE> unzstd(std::span<const uint8_t> in) {
  // A cap on the inflated size keeps a hostile frame from exhausting memory.
  constexpr size_t kMaxOut = size_t{1} << 32;
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return unexpected(PE::make(PE::Kind::Zstd, "cannot create a decompression stream"));
  std::string out;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  while (true) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    size_t r = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(r)) {
      std::string msg = ZSTD_getErrorName(r);
      ZSTD_freeDStream(ds);
      return unexpected(PE::make(PE::Kind::Zstd, msg));
    }
    out.append(chunk.data(), ob.pos);
    // Checked after every chunk, so the output can pass the cap by at most one chunk before the
    // loop stops. Exactly 4 GiB is still accepted.
    if (out.size() > kMaxOut) {
      ZSTD_freeDStream(ds);
      return unexpected(PE::make(PE::Kind::Zstd, "decompressed part exceeds 4 GiB"));
    }
    if (ib.pos == ib.size && ob.pos < ob.size) {
      if (r != 0) {
        ZSTD_freeDStream(ds);
        return unexpected(PE::make(PE::Kind::Zstd, "truncated zstd frame"));
      }
      break;
    }
  }
  ZSTD_freeDStream(ds);
  return out;
}

// Tells an absent field from one of the wrong type, so the error names the actual cause. The
// result is a copy and does not depend on the record.
Result<std::string, PE> take_string(const Value& rec, const char* name) {
  const Value* v = rec.field(name);
  if (!v) return unexpected(PE::make(PE::Kind::MissingField, name));
  if (v->type != avro::Type::String) return unexpected(PE::make(PE::Kind::WrongFieldType, name));
  return v->bytes;
}

Result<Uuid, PE> take_uuid(const Value& rec, const char* name) {
  KORVEL_TRY_ASSIGN(auto s, take_string(rec, name));
  auto u = Uuid::parse(s);
  if (!u) return unexpected(PE::make(PE::Kind::BadSuperfileId, u.error()));
  return *u;
}

// Returns a pointer into the record to spare a copy of what may be a large blob; the record must
// outlive its use.
Result<const std::string*, PE> take_bytes(const Value& rec, const char* name) {
  const Value* v = rec.field(name);
  if (!v) return unexpected(PE::make(PE::Kind::MissingField, name));
  if (v->type != avro::Type::Bytes) return unexpected(PE::make(PE::Kind::WrongFieldType, name));
  return &v->bytes;
}

Result<StableId, PE> take_id(const Value& rec, const char* name) {
  const Value* v = rec.field(name);
  if (!v) return unexpected(PE::make(PE::Kind::MissingField, name));
  // The size test guarantees that id_from_be gets a full 16 bytes and not a shorter value that
  // would decode to a different id.
  if (v->type != avro::Type::Fixed || v->bytes.size() != 16) return unexpected(PE::make(PE::Kind::WrongFieldType, name));
  return id_from_be(v->bytes);
}

// Rebuilds one entry from its decoded record. Fields read through the take_ helpers, along with
// n_docs and partition_hint, are required; the others are looked up and left at their defaults
// when absent. This lets one function serve all three generations, since records of generation 1
// have no stem and those before generation 3 have no physical_schema.
Result<std::shared_ptr<const SuperfileEntry>, PE> decode_superfile(const Value& rec, BlobBudget& budget,
                                                                  const LegacyNames* legacy) {
  auto e = std::make_shared<SuperfileEntry>();
  KORVEL_TRY_ASSIGN(e->superfile_id.value, take_uuid(rec, "superfile_id"));
  KORVEL_TRY_ASSIGN(e->uri.value, take_uuid(rec, "uri"));
  {
    const Value* v = rec.field("n_docs");
    if (!v) return unexpected(PE::make(PE::Kind::MissingField, "n_docs"));
    if (v->type != avro::Type::Long) return unexpected(PE::make(PE::Kind::WrongFieldType, "n_docs"));
    // A row count cannot be negative; reading it as unsigned would invent 2^64 rows.
    if (v->number < 0) return unexpected(PE::make(PE::Kind::SchemaMismatch, fmt::format("negative n_docs {}", v->number)));
    e->n_docs = static_cast<uint64_t>(v->number);
  }
  KORVEL_TRY_ASSIGN(e->id_min, take_id(rec, "id_min"));
  KORVEL_TRY_ASSIGN(e->id_max, take_id(rec, "id_max"));
  KORVEL_TRY_ASSIGN(const std::string* pk, take_bytes(rec, "partition_key"));
  e->partition_key = *pk;
  {
    const Value* v = rec.field("partition_hint");
    if (!v) return unexpected(PE::make(PE::Kind::MissingField, "partition_hint"));
    // unwrapped steps through the union to its branch value. A null branch leaves the hint unset,
    // and a type other than int or null is an error.
    const Value& u = v->unwrapped();
    if (u.type == avro::Type::Int) e->partition_hint = static_cast<int32_t>(u.number);
    else if (u.type != avro::Type::Null) return unexpected(PE::make(PE::Kind::WrongFieldType, "partition_hint"));
  }
  // Only pointers are taken here and the blobs are decoded at the end, so a missing or mistyped
  // summary field is reported before any summary is decoded.
  KORVEL_TRY_ASSIGN(const std::string* stats_b, take_bytes(rec, "scalar_stats"));
  KORVEL_TRY_ASSIGN(const std::string* fts_b, take_bytes(rec, "fts_summary"));
  KORVEL_TRY_ASSIGN(const std::string* vec_b, take_bytes(rec, "vector_summary"));
  if (const Value* v = rec.field("subsection_offsets")) {
    const Value& u = v->unwrapped();
    if (u.type == avro::Type::Bytes) {
      // The caller passes the same budget object for every entry of the part.
      auto so = decode_subsection_offsets(as_span(u.bytes), budget);
      if (!so) return unexpected(PE::make(PE::Kind::SchemaMismatch, so.error()));
      e->subsection_offsets = std::move(*so);
    } else if (u.type != avro::Type::Null) {
      return unexpected(PE::make(PE::Kind::WrongFieldType, "subsection_offsets"));
    }
  }
  // A null or absent layout leaves the default of SuperfileEntry in place.
  if (const Value* v = rec.field("vector_layout")) {
    const Value& u = v->unwrapped();
    if (u.type == avro::Type::String) {
      e->vector_layout = superfile::vector::vector_layout_from_name(u.bytes);
    } else if (u.type != avro::Type::Null) {
      return unexpected(PE::make(PE::Kind::WrongFieldType, "vector_layout"));
    }
  }
  if (const Value* v = rec.field("birth_version"); v && v->type == avro::Type::Long) {
    e->birth_version = static_cast<uint64_t>(v->number);
  }
  if (const Value* v = rec.field("stem")) {
    const Value& u = v->unwrapped();
    if (u.type == avro::Type::String) {
      auto norm = superfile_stem(u.bytes);
      // The stored stem must already equal its normalized form. One that would change under
      // normalization is refused, not repaired, so that the entry never carries a label different
      // from the stored one.
      if (!norm || *norm != u.bytes) return unexpected(PE::make(PE::Kind::UnnormalizedStem, u.bytes));
      e->stem = u.bytes;
    } else if (u.type != avro::Type::Null) {
      return unexpected(PE::make(PE::Kind::WrongFieldType, "stem"));
    }
  }
  if (const Value* v = rec.field("physical_schema")) {
    const Value& u = v->unwrapped();
    if (v->type == avro::Type::Union && u.type == avro::Type::Bytes) {
      auto ps = schema::PhysicalSchema::from_ipc(u.bytes);
      if (!ps) return unexpected(PE::make(PE::Kind::SchemaMismatch, ps.error()));
      e->physical_schema = std::make_shared<const schema::PhysicalSchema>(std::move(*ps));
    }
  }
  // With a null legacy pointer the three summary decoders get no name resolver. The caller passes
  // one only for generation 1.
  auto stats = encoding::decode_scalar_stats(as_span(*stats_b), legacy);
  if (!stats) return unexpected(PE::summary(std::move(stats.error())));
  e->scalar_stats = std::move(*stats);
  auto fts = encoding::decode_fts_summary_map(as_span(*fts_b), legacy);
  if (!fts) return unexpected(PE::summary(std::move(fts.error())));
  e->fts_summary = std::move(*fts);
  auto vec = encoding::decode_vector_summary_map(as_span(*vec_b), legacy);
  if (!vec) return unexpected(PE::summary(std::move(vec.error())));
  e->vector_summary = std::move(*vec);
  // The entry is handed out as pointer to const, so holders of the part can share it without
  // changing it.
  return std::shared_ptr<const SuperfileEntry>(std::move(e));
}

}  // namespace

std::string_view schema_text(int generation) {
  // An unknown generation gives an empty view; this test also guards the array index below.
  if (generation < 1 || generation > 3) return {};
  return schemas().text[generation - 1];
}

std::string PartParseError::to_string() const {
  switch (kind_) {
    case Kind::Zstd: return fmt::format("zstd decompress failed: {}", text_);
    case Kind::Avro: return fmt::format("avro decode failed: {}", text_);
    case Kind::SchemaMismatch: return fmt::format("schema mismatch: {}", text_);
    // The detail of this kind comes from the nested decode error and not from text_, with an empty
    // text if there is none.
    case Kind::SummaryDecode: return fmt::format("per-summary decode failed: {}", source_ ? source_->to_string() : "");
    case Kind::BadSuperfileId: return fmt::format("malformed superfile_id uuid: {}", text_);
    case Kind::IncompatibleMajorVersion:
      return fmt::format("incompatible major version: got {}, supported {}", text_, supported_);
    case Kind::MissingField: return fmt::format("missing field: {}", text_);
    case Kind::WrongFieldType: return fmt::format("wrong avro field type for {}", text_);
    case Kind::UnnormalizedStem: return fmt::format("stem is not a normalized storage-safe label: {:?}", text_);
  }
  return "invariant: unknown part parse error";
}

// Builds the full value tree first and encodes it in one step. The form is handed on to
// entry_record. The result is plain Avro, not compressed here, though the decoder accepts a zstd
// frame as well.
Result<std::string, std::string> encode_with_mode(const ManifestPart& part, PartForm form) {
  std::vector<Value> entries;
  entries.reserve(part.superfiles.size());
  for (const auto& e : part.superfiles) {
    if (!e) return unexpected(std::string("invariant: null superfile entry in a part"));
    KORVEL_TRY_ASSIGN(auto rec, entry_record(*e, form));
    entries.push_back(std::move(rec));
  }
  std::vector<std::pair<std::string, Value>> top;
  // Must agree with the schema chosen below, because the decoder picks its schema from this
  // string. The part's own format_version is not consulted: a part read from an older generation
  // is written as 3.0.
  top.emplace_back("format_version", Value::string("3.0"));
  top.emplace_back("part_id", Value::string(part.part_id.to_string()));
  top.emplace_back("superfiles", Value::array(std::move(entries)));
  const auto& schema = schemas().schema[2];
  if (!schema) return unexpected(std::string("invariant: manifest part schema does not parse"));
  auto out = avro::encode(*schema, Value::record(std::move(top)));
  if (!out) return unexpected("invariant: manifest part does not match its schema: " + out.error());
  return out;
}

Result<ManifestPart, PartParseError> decode_with_blob_budget(std::span<const uint8_t> input, BlobBudget& budget,
                                                            const LegacyNames* legacy) {
  // Declared outside the block below because bytes may point into it until decoding is finished.
  std::string inflated;
  std::span<const uint8_t> bytes = input;
  // These four bytes open a zstd frame. Plain Avro starts with the length of the version string,
  // so "3.0" begins 06 33 2E 30 and is not mistaken for one.
  if (input.size() >= 4 && input[0] == 0x28 && input[1] == 0xB5 && input[2] == 0x2F && input[3] == 0xFD) {
    KORVEL_TRY_ASSIGN(inflated, unzstd(input));
    bytes = as_span(inflated);
  }
  // First pass: the version string alone, so an unknown generation is refused before
  // the datum is read.
  avro::Schema string_schema;
  string_schema.type = avro::Type::String;
  // This works because format_version is the first field in every generation and an Avro record
  // has no header, so the datum begins with that string.
  auto version = avro::decode(string_schema, bytes);
  if (!version) return unexpected(PE::make(PE::Kind::Avro, version.error()));
  const std::string& vtext = version->bytes;
  // Only the part before the first dot counts: "3.0" gives "3", and "10.2" gives "10", which is
  // refused. Without a dot, find returns npos and the whole text is taken.
  std::string major = vtext.substr(0, vtext.find('.'));
  int generation = 0;
  if (major == "1") generation = 1;
  else if (major == "2") generation = 2;
  else if (major == "3") generation = 3;
  else return unexpected(PE::incompatible(vtext));
  const auto& schema = schemas().schema[generation - 1];
  if (!schema) return unexpected(PE::make(PE::Kind::Avro, "invariant: manifest part schema does not parse"));
  // Starts again from the first byte, so the version string is read a second time as an ordinary
  // field of the record.
  auto datum = avro::decode(*schema, bytes);
  if (!datum) return unexpected(PE::make(PE::Kind::Avro, datum.error()));
  if (datum->type != avro::Type::Record) return unexpected(PE::make(PE::Kind::SchemaMismatch, "top-level not a record"));
  ManifestPart part;
  KORVEL_TRY_ASSIGN(part.format_version, take_string(*datum, "format_version"));
  KORVEL_TRY_ASSIGN(part.part_id, take_uuid(*datum, "part_id"));
  const Value* sfs = datum->field("superfiles");
  if (!sfs) return unexpected(PE::make(PE::Kind::MissingField, "superfiles"));
  if (sfs->type != avro::Type::Array) return unexpected(PE::make(PE::Kind::WrongFieldType, "superfiles"));
  part.superfiles.reserve(sfs->items.size());
  for (const auto& item : sfs->items) {
    // A single bad entry fails the whole part, so a caller never receives one with entries
    // silently left out.
    if (item.type != avro::Type::Record) return unexpected(PE::make(PE::Kind::SchemaMismatch, "superfile not a record"));
    // Only the first generation keys statistics by column name; later ones key them by
    // field id, which a name resolver would not recognise (every statistic would drop).
    KORVEL_TRY_ASSIGN(auto entry, decode_superfile(item, budget, generation == 1 ? legacy : nullptr));
    part.superfiles.push_back(std::move(entry));
  }
  return part;
}

}  // namespace korvel::supertable::manifest::part
