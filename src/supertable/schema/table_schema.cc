/*
 * Converts table schemas between the JSON schema document, the in-memory TableSchema and the Arrow
 * schemas derived from it. Reading goes from the document to its fields and on to their index
 * declarations, and the first failure returns up that path as text; writing mirrors it. A first
 * schema can also be built from a user's Arrow schema plus index settings. The derived Arrow
 * schemas that carry ids share one stamping step, which matches columns by name, and the id
 * helpers read, set or strip that stamp. No state is shared between calls.
 */
#include "supertable/schema/table_schema.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "supertable/schema/index_config.h"
#include "supertable/schema/types.h"

namespace korvel::supertable::schema {
namespace {

// A JSON integer from 0 to 4294967295.
std::optional<uint32_t> json_u32(const Json& v) {
  // The JSON library tags integers as unsigned or signed, and a non-negative value may have either
  // tag, so both are tried. A float such as 3.0 has neither and gives none.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= 0xFFFFFFFFull) return static_cast<uint32_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0 && i <= 0xFFFFFFFFll) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

// Null means the key is absent. A key that is present with a JSON null still gives a pointer,
// which callers have to tell apart by type. The pointer is into `obj` and lives no longer than it.
const Json* jfind(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::shared_ptr<const arrow::KeyValueMetadata> to_metadata(
    const std::map<std::string, std::string>& m) {
  // An empty map gives a field with no metadata at all, not one with an empty metadata object.
  if (m.empty()) return nullptr;
  std::vector<std::string> keys, values;
  for (const auto& [k, v] : m) {
    keys.push_back(k);
    values.push_back(v);
  }
  return arrow::key_value_metadata(std::move(keys), std::move(values));
}

// Compares types by value, since equal types may be separate objects. Null, as in a field with no
// pending conversion, equals only null. The `true` makes Arrow compare the metadata of nested
// fields as well.
bool same_type(const DataTypePtr& a, const DataTypePtr& b) {
  if (!a || !b) return a == b;
  return a->Equals(*b, true);
}

}  // namespace

std::string FieldId::debug_string() const { return fmt::format("FieldId({})", value); }

std::string FieldId::term_key(FieldId id, std::string_view term) {
  std::string key = wire_key(id);
  // Decimal digits never contain 0x1F, so the first one ends the id. Field 1 with term 2x and
  // field 12 with term x therefore get different keys.
  key += '\x1F';
  key.append(term);
  return key;
}

// Written out because a defaulted comparison would compare the two type pointers by address.
bool FieldDef::operator==(const FieldDef& o) const {
  return id == o.id && name == o.name && same_type(data_type, o.data_type) &&
         nullable == o.nullable && index == o.index && metadata == o.metadata &&
         same_type(converting_from, o.converting_from);
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot wrap however long the text is. 4294967295 passes, 4294967296 fails on its last
    // digit, and 007 reads as 7.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::string wire_key(FieldId id) { return std::to_string(id.value); }

std::optional<FieldId> parse_wire_key(std::string_view key, const LegacyNames* legacy) {
  // With legacy names the key is never read as a number: 5 then means a column called 5, not field
  // id 5.
  if (legacy) return legacy->resolve(key);
  auto v = parse_u32(key);
  if (!v) return std::nullopt;
  return FieldId{*v};
}

std::optional<FieldId> LegacyNames::resolve(std::string_view name) const {
  // The two reserved columns are matched before the live fields, so a live field with the same
  // name cannot take over their ids.
  if (name == id_column) return FieldId{FieldId::kIdColumn};
  if (name == kBirthVersionColumn) return FieldId{FieldId::kBirthVersion};
  if (schema) {
    if (const FieldDef* f = schema->find(name)) return f->id;
  }
  return std::nullopt;
}

std::optional<FieldId> field_id_of(const arrow::Field& field) {
  const auto& md = field.metadata();
  if (!md) return std::nullopt;
  // FindKey gives -1 when the key is absent. Text that is not a decimal u32 is treated like a
  // missing id, not reported.
  int i = md->FindKey(std::string(kFieldIdKey));
  if (i < 0) return std::nullopt;
  auto v = parse_u32(md->value(i));
  if (!v) return std::nullopt;
  return FieldId{*v};
}

std::shared_ptr<arrow::Field> with_field_id(const arrow::Field& field, FieldId id) {
  // Metadata is shared between Arrow fields, so it is copied before the change. Set replaces an id
  // already there and leaves the other keys alone.
  std::shared_ptr<arrow::KeyValueMetadata> md =
      field.metadata() ? field.metadata()->Copy() : std::make_shared<arrow::KeyValueMetadata>();
  md->Set(std::string(kFieldIdKey), wire_key(id));
  return field.WithMetadata(md);
}

std::shared_ptr<arrow::RecordBatch> strip_field_ids(const std::shared_ptr<arrow::RecordBatch>& b) {
  const auto& schema = b->schema();
  bool any = false;
  for (const auto& f : schema->fields())
    any = any || (f->metadata() && f->metadata()->FindKey(std::string(kFieldIdKey)) >= 0);
  // Leaving early avoids rebuilding the schema and lets callers get the same pointer back.
  if (!any) return b;
  arrow::FieldVector fields;
  for (const auto& f : schema->fields()) {
    const auto& md = f->metadata();
    int i = md ? md->FindKey(std::string(kFieldIdKey)) : -1;
    if (i < 0) {
      fields.push_back(f);
      continue;
    }
    auto copy = md->Copy();
    (void)copy->Delete(i);
    // When the id was the only entry, the metadata is removed entirely, so the field equals one
    // that never had any.
    fields.push_back(copy->size() == 0 ? f->RemoveMetadata() : f->WithMetadata(copy));
  }
  auto out_schema = arrow::schema(std::move(fields), schema->metadata());
  // Only the schema is new; the column arrays are shared with the input batch.
  return arrow::RecordBatch::Make(out_schema, b->num_rows(), b->columns());
}

// ---- index declarations ----

Result<FieldIndex, std::string> index_from_json(const Json& v) {
  if (!v.is_object()) return unexpected(std::string("index is not an object"));
  const Json* kind = jfind(v, "kind");
  if (!kind || !kind->is_string()) return unexpected(std::string("index has no kind"));
  const std::string k = kind->get<std::string>();
  if (k == "fts") {
    FieldIndex::Fts fts;
    // A missing analyzer is accepted as standard. The name is not kept in Fts, which is why
    // index_to_json writes it as a constant.
    if (const Json* a = jfind(v, "analyzer"); a && a->is_string() && a->get<std::string>() != "standard") {
      return unexpected(fmt::format(
          "index uses the removed analyzer '{}'; copy the table's rows out with korvel {} before "
          "upgrading, then re-create it under \"standard\"",
          a->get<std::string>(), "0.10.0"));
    }
    for (const char* key : {"stopwords", "stemmer"}) {
      const Json* s = jfind(v, key);
      // An absent key or a JSON null leaves the default None, while an unknown name is refused.
      if (!s || !s->is_string()) continue;
      if (s->get<std::string>() != "english")
        return unexpected(fmt::format("index has an unknown {} '{}'", key, s->get<std::string>()));
      if (std::string_view(key) == "stopwords") fts.stopwords = Stopwords::English;
      else fts.stemmer = Stemmer::English;
    }
    for (const char* key : {"positions", "stored"}) {
      const Json* s = jfind(v, key);
      if (!s) continue;
      // Stricter than the loop above: only an absent key keeps the default, and a JSON null is an
      // error.
      if (!s->is_boolean()) return unexpected(fmt::format("index {} is not a boolean", key));
      (std::string_view(key) == "positions" ? fts.positions : fts.stored) = s->get<bool>();
    }
    for (const char* key : {"k1", "b"}) {
      const Json* s = jfind(v, key);
      if (!s) continue;
      if (!s->is_number()) return unexpected(fmt::format("index {} is not a number", key));
      // JSON numbers are read as double and narrowed. A value written by index_to_json was a float
      // before, so it comes back exactly.
      float f = static_cast<float>(s->get<double>());
      (std::string_view(key) == "k1" ? fts.bm25.k1 : fts.bm25.b) = f;
    }
    return FieldIndex{fts};
  }
  if (k == "vector") {
    FieldIndex::Vector vec;
    const Json* m = jfind(v, "metric");
    if (!m || !m->is_string()) return unexpected(std::string("index has no metric"));
    auto metric = metric_from_name(m->get<std::string>());
    if (!metric)
      return unexpected(fmt::format("index has an unknown metric '{}'", m->get<std::string>()));
    vec.metric = *metric;
    // Accepts a non-negative JSON integer or decimal text, the form index_to_json writes. Without
    // the key the default seed stays.
    if (const Json* s = jfind(v, "rot_seed")) {
      if (s->is_number_unsigned()) {
        vec.rot_seed = s->get<uint64_t>();
      } else if (s->is_number_integer() && s->get<int64_t>() >= 0) {
        vec.rot_seed = static_cast<uint64_t>(s->get<int64_t>());
      } else if (s->is_string()) {
        std::string_view t = s->get_ref<const std::string&>();
        std::string_view digits = t;
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        uint64_t out = 0;
        bool ok = !digits.empty() &&
                  std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ok) {
          // Only digits reach this call, so what can still fail is the range: 18446744073709551615
          // fits, 18446744073709551616 does not.
          auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
          ok = r.ec == std::errc() && r.ptr == digits.data() + digits.size();
        }
        if (!ok) return unexpected(fmt::format("index rot_seed '{}' is not a u64", t));
        vec.rot_seed = out;
      } else {
        return unexpected(std::string("index rot_seed is not a u64"));
      }
    }
    if (const Json* c = jfind(v, "rerank_codec")) {
      if (!c->is_string())
        return unexpected(fmt::format("index rerank_codec: expected a codec name string, found {}",
                                      c->type_name()));
      auto codec = rerank_codec_from_name(c->get<std::string>());
      if (!codec)
        return unexpected(fmt::format(
            "index rerank_codec: unknown codec '{}', expected one of fp32, sq8_residual, "
            "sq8_fixed_residual, sq16, sq16_adaptive, rabitq_only",
            c->get<std::string>()));
      vec.rerank_codec = *codec;
    }
    return FieldIndex{vec};
  }
  return unexpected(fmt::format("unknown index kind '{}'", k));
}

Json index_to_json(const FieldIndex& index) {
  Json j = Json::object();
  if (const auto* f = index.fts()) {
    j["kind"] = "fts";
    j["analyzer"] = "standard";
    // None is written by leaving the key out, which the reader turns back into None.
    if (f->stopwords == Stopwords::English) j["stopwords"] = "english";
    if (f->stemmer == Stemmer::English) j["stemmer"] = "english";
    j["positions"] = f->positions;
    j["stored"] = f->stored;
    j["k1"] = static_cast<double>(f->bm25.k1);
    j["b"] = static_cast<double>(f->bm25.b);
  } else if (const auto* v = index.vector()) {
    j["kind"] = "vector";
    j["metric"] = std::string(metric_name(v->metric));
    // Written as text so that all 64 bits survive JSON readers that hold numbers as doubles, which
    // are exact only up to 2^53.
    j["rot_seed"] = std::to_string(v->rot_seed);
    j["rerank_codec"] = std::string(rerank_codec_name(v->rerank_codec));
  }
  return j;
}

// ---- fields ----

Result<FieldDef, std::string> field_from_json(const Json& v) {
  if (!v.is_object()) return unexpected(std::string("field is not an object"));
  FieldDef f;
  const Json* id = jfind(v, "id");
  auto idv = id ? json_u32(*id) : std::nullopt;
  if (!idv) return unexpected(std::string("field has no id"));
  f.id = FieldId{*idv};
  const Json* name = jfind(v, "name");
  if (!name || !name->is_string()) return unexpected(std::string("field has no name"));
  f.name = name->get<std::string>();
  const Json* nullable = jfind(v, "nullable");
  // Anything but an explicit boolean reads as nullable.
  f.nullable = nullable && nullable->is_boolean() ? nullable->get<bool>() : true;
  if (const Json* idx = jfind(v, "index")) {
    KORVEL_TRY_ASSIGN(auto index, index_from_json(*idx));
    f.index = std::move(index);
  }
  // Holds the old type in a nested object, using the same type keys that the field itself has at
  // its top level.
  if (const Json* cf = jfind(v, "converting_from")) {
    if (!cf->is_object()) return unexpected(std::string("converting_from is not an object"));
    KORVEL_TRY_ASSIGN(auto t, types::data_type_from_keys(*cf));
    f.converting_from = std::move(t);
  }
  if (const Json* md = jfind(v, "metadata"); md && md->is_object()) {
    for (const auto& [k, val] : md->items()) {
      if (!val.is_string()) return unexpected(fmt::format("metadata value for `{}` is not a string", k));
      f.metadata[k] = val.get<std::string>();
    }
  }
  // The field's own type keys sit beside id and name in the same object, so the whole object is
  // passed on. It is parsed last, so problems with the other keys are reported first.
  KORVEL_TRY_ASSIGN(auto t, types::data_type_from_keys(v));
  f.data_type = std::move(t);
  return f;
}

Json field_to_json(const FieldDef& f) {
  // The type keys form the base object and the other keys are added to it. data_type must not be
  // null here.
  Json j = types::type_keys(*f.data_type);
  j["id"] = f.id.value;
  j["name"] = f.name;
  j["nullable"] = f.nullable;
  if (f.index) j["index"] = index_to_json(*f.index);
  if (f.converting_from) j["converting_from"] = types::type_keys(*f.converting_from);
  if (!f.metadata.empty()) {
    Json md = Json::object();
    for (const auto& [k, v] : f.metadata) md[k] = v;
    j["metadata"] = std::move(md);
  }
  return j;
}

// ---- the document ----

Result<TableSchema, std::string> TableSchema::from_json(const Json& doc) {
  if (!doc.is_object()) return unexpected(std::string("schema document is not an object"));
  TableSchema s;
  // These two are required, since neither has a meaningful fallback; each slot points at the
  // member of `s` to fill.
  for (auto [key, slot] : {std::pair{"schema_id", &s.schema_id}, std::pair{"last_field_id", &s.last_field_id}}) {
    const Json* v = jfind(doc, key);
    auto u = v ? json_u32(*v) : std::nullopt;
    if (!u) return unexpected(fmt::format("schema document has no {}", key));
    *slot = *u;
  }
  for (auto [key, slot] : {std::pair{"max_fields", &s.max_fields}, std::pair{"max_depth", &s.max_depth}}) {
    const Json* v = jfind(doc, key);
    // The limits may be absent and then keep their defaults of 10000 and 20; a present value still
    // has to be a u32.
    if (!v) continue;
    auto u = json_u32(*v);
    if (!u) return unexpected(fmt::format("schema document has no {}", key));
    *slot = *u;
  }
  const Json* fields = jfind(doc, "fields");
  if (!fields || !fields->is_array()) return unexpected(std::string("schema document has no fields"));
  for (const auto& el : *fields) {
    KORVEL_TRY_ASSIGN(auto f, field_from_json(el));
    s.fields.push_back(std::move(f));
  }
  // A document without this list reads as having no dropped fields, but a bad id inside the list
  // fails the whole read.
  if (const Json* t = jfind(doc, "tombstoned"); t && t->is_array()) {
    for (const auto& el : *t) {
      auto u = json_u32(el);
      if (!u) return unexpected(std::string("tombstoned id is not a u32"));
      s.tombstoned.push_back(*u);
    }
  }
  return s;
}

Json TableSchema::to_json() const {
  Json j = Json::object();
  j["schema_id"] = schema_id;
  j["last_field_id"] = last_field_id;
  j["max_fields"] = max_fields;
  j["max_depth"] = max_depth;
  Json fs = Json::array();
  for (const auto& f : fields) fs.push_back(field_to_json(f));
  j["fields"] = std::move(fs);
  Json t = Json::array();
  for (uint32_t id : tombstoned) t.push_back(id);
  j["tombstoned"] = std::move(t);
  return j;
}

TableSchema TableSchema::from_options(const arrow::Schema& user,
                                      const std::vector<FtsConfig>& fts,
                                      const std::vector<VectorConfig>& vectors) {
  TableSchema s;
  for (int p = 0; p < user.num_fields(); ++p) {
    const auto& af = user.field(p);
    FieldDef f;
    // Ids start at 1 because 0 belongs to the id column. Three columns get 1, 2 and 3, and
    // last_field_id becomes 3.
    f.id = FieldId{static_cast<uint32_t>(p + 1)};
    f.name = af->name();
    f.data_type = af->type();
    f.nullable = af->nullable();
    if (const auto& md = af->metadata()) {
      for (int64_t i = 0; i < md->size(); ++i) f.metadata[md->key(i)] = md->value(i);
    }
    // Full-text settings are looked up first, so a column named in both lists gets the full-text
    // index and its vector entry is not used.
    auto fit = std::find_if(fts.begin(), fts.end(), [&](const auto& c) { return c.name == f.name; });
    if (fit != fts.end()) {
      FieldIndex::Fts idx;
      idx.stopwords = fit->stopwords ? Stopwords::English : Stopwords::None;
      idx.stemmer = fit->stemmer ? Stemmer::English : Stemmer::None;
      idx.positions = fit->positions;
      idx.stored = fit->stored;
      idx.bm25 = {fit->k1, fit->b};
      f.index = FieldIndex{idx};
    } else {
      auto vit = std::find_if(vectors.begin(), vectors.end(),
                              [&](const auto& c) { return c.column == f.name; });
      if (vit != vectors.end()) {
        f.index = FieldIndex{FieldIndex::Vector{vit->metric, vit->rerank_codec, vit->rot_seed}};
      }
    }
    s.fields.push_back(std::move(f));
  }
  s.last_field_id = static_cast<uint32_t>(user.num_fields());
  return s;
}

// The pointer is into `fields`, so changing that vector or destroying the schema invalidates it.
const FieldDef* TableSchema::find(FieldId id) const {
  for (const auto& f : fields)
    if (f.id == id) return &f;
  return nullptr;
}

// Names are compared byte for byte, so Title does not find title.
const FieldDef* TableSchema::find(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::shared_ptr<arrow::Field> TableSchema::id_field(std::string_view name) {
  return arrow::field(std::string(name), arrow::decimal128(38, 0), false);
}

std::shared_ptr<arrow::Schema> TableSchema::user_schema() const {
  arrow::FieldVector out;
  // Declared metadata is kept here, whereas the scalar and stored schemas leave it out and carry
  // only the stamped id.
  for (const auto& f : fields)
    out.push_back(arrow::field(f.name, f.data_type, f.nullable, to_metadata(f.metadata)));
  return arrow::schema(std::move(out));
}

std::shared_ptr<arrow::Schema> TableSchema::scalar_schema(std::string_view id_column) const {
  arrow::FieldVector out{id_field(id_column)};
  for (const auto& f : fields)
    if (!(f.index && f.index->is_vector())) out.push_back(arrow::field(f.name, f.data_type, f.nullable));
  return stamp_field_ids(*arrow::schema(std::move(out)), id_column);
}

std::shared_ptr<arrow::Schema> TableSchema::stored_schema(std::string_view id_column) const {
  arrow::FieldVector out{id_field(id_column)};
  for (const auto& f : fields) {
    // A full-text column with stored off is missing here yet still present in scalar_schema; a
    // vector column is in neither.
    bool keep = !f.index || (f.index->fts() && f.index->fts()->stored);
    if (keep) out.push_back(arrow::field(f.name, f.data_type, f.nullable));
  }
  return stamp_field_ids(*arrow::schema(std::move(out)), id_column);
}

std::shared_ptr<arrow::Schema> TableSchema::stamp_field_ids(const arrow::Schema& schema,
                                                            std::string_view id_column) const {
  arrow::FieldVector out;
  for (const auto& af : schema.fields()) {
    // Tested before the lookup, so the id column gets 0 even if a live field has its name.
    if (af->name() == id_column) {
      out.push_back(with_field_id(*af, FieldId{0}));
    } else if (const FieldDef* f = find(af->name())) {
      out.push_back(with_field_id(*af, f->id));
    } else {
      // A column unknown to this schema passes through unchanged, along with any id it already
      // carries.
      out.push_back(af);
    }
  }
  return arrow::schema(std::move(out), schema.metadata());
}

}  // namespace korvel::supertable::schema
