/*
 * Encodes a table's identity options as a byte string, hashes it and compares the result with a
 * stored hash. The overloads taking SupertableOptions first copy the covered fields into
 * HashedOptions and then call the overloads that do the work. Both hash forms append to one buffer
 * through the same small writers and both end with push_strategy, so changing the bytes or the
 * order there changes both hashes and makes stored ones stop matching.
 */
#include "supertable/manifest/options_hash.h"

#include <arrow/type.h>

#include <cstring>

#include "supertable/manifest/encoding/decode_error.h"
#include "supertable/manifest/encoding/vector_summary_codec.h"
#include "supertable/options.h"
#include "supertable/schema/type_display.h"

namespace korvel::supertable::manifest::options_hash {

namespace {

// The length goes into one byte, so a label must stay under 256 characters. "hash" becomes the
// byte 4 followed by its four letters.
void label(std::string& b, std::string_view l) {
  b.push_back(static_cast<char>(l.size()));
  b += l;
}
// The length prefix keeps neighbouring strings apart: "ab" then "c" and "a" then "bc" give
// different bytes although the letters are the same.
void text(std::string& b, std::string_view t) {
  utils::le::put_u64(b, t.size());
  b += t;
}
void u64(std::string& b, uint64_t v) { utils::le::put_u64(b, v); }
void u8(std::string& b, bool v) { b.push_back(v ? 1 : 0); }

part::ContentHash digest(const std::string& b) { return part::ContentHash::of(std::string_view(b)); }

}  // namespace

// Each alternative starts with its own label, so a time range and a hash on the same column cannot
// produce the same bytes.
Result<void, std::string> push_strategy(std::string& b, const list::PartitionStrategy& s) {
  if (auto* t = std::get_if<list::TimeRange>(&s)) {
    label(b, "time_range");
    text(b, t->column);
    u64(b, static_cast<uint64_t>(t->granularity_secs));
  } else if (auto* i = std::get_if<list::IngestionTime>(&s)) {
    label(b, "ingestion_time");
    u64(b, static_cast<uint64_t>(i->granularity_secs));
  } else if (auto* h = std::get_if<list::Hash>(&s)) {
    label(b, "hash");
    text(b, h->column);
    utils::le::put_u32(b, h->n_buckets);
  } else if (auto* c = std::get_if<list::ColumnRange>(&s)) {
    label(b, "column_range");
    text(b, c->column);
    u64(b, c->boundaries.size());
    for (const auto& x : c->boundaries) text(b, x);
  } else if (auto* v = std::get_if<list::VectorCell>(&s)) {
    label(b, "vector_cell");
    text(b, v->column);
    KORVEL_TRY_ASSIGN(auto clusters, encoding::encode_cluster_centroids(v->clusters));
    text(b, clusters);
    u64(b, v->routing.nprobe_min);
    u64(b, v->routing.nprobe_max);
    // Hashes the exact bit pattern of the float, so 0.0 and -0.0 count as different options.
    uint32_t bits;
    std::memcpy(&bits, &v->routing.slack, 4);
    utils::le::put_u32(b, bits);
  }
  return {};
}

Result<part::ContentHash, std::string> compute_options_hash(const HashedOptions& o, const list::PartitionStrategy& s) {
  std::string b;
  label(b, "id_column");
  text(b, o.id_column);
  label(b, "partition_strategy");
  KORVEL_TRY(push_strategy(b, s));
  return digest(b);
}

Result<part::ContentHash, std::string> compute_legacy_options_hash(const HashedOptions& o,
                                                                   const list::PartitionStrategy& s) {
  std::string b;
  label(b, "schema");
  u64(b, o.schema_fields.size());
  for (const auto& f : o.schema_fields) {
    text(b, f.name);
    text(b, f.type_debug);
    u8(b, f.nullable);
  }
  label(b, "id_column");
  text(b, o.id_column);
  label(b, "fts_columns");
  u64(b, o.fts_columns.size());
  for (const auto& c : o.fts_columns) text(b, c.name);
  bool any_positions = false, any_unstored = false;
  for (const auto& c : o.fts_columns) {
    any_positions |= c.positions;
    any_unstored |= !c.stored;
  }
  // Written only when some column keeps positions, but then with a flag for each column in
  // declared order. No count is needed, as fts_columns has already written it.
  if (any_positions) {
    label(b, "fts_positions");
    for (const auto& c : o.fts_columns) u8(b, c.positions);
  }
  if (!o.fts_columns.empty()) {
    label(b, "fts_analyzers");
    for (const auto& c : o.fts_columns) {
      // The suffix order is fixed, stop before stem, because the text itself is hashed: both
      // options give "standard+stop=english+stem=english".
      std::string a = "standard";
      if (c.stop_english) a += "+stop=english";
      if (c.stem_english) a += "+stem=english";
      text(b, a);
    }
  }
  if (any_unstored) {
    label(b, "fts_stored");
    for (const auto& c : o.fts_columns) u8(b, c.stored);
  }
  label(b, "vector_columns");
  u64(b, o.vector_columns.size());
  for (const auto& v : o.vector_columns) {
    text(b, v.name);
    u64(b, v.dim);
    u64(b, v.seed);
    text(b, v.metric);
  }
  label(b, "partition_strategy");
  KORVEL_TRY(push_strategy(b, s));
  return digest(b);
}

Result<void, Mismatch> verify_options_hash(const HashedOptions& o, const list::PartitionStrategy& s,
                                           const part::ContentHash& stored) {
  if (stored.is_zero()) return {};
  auto current = compute_options_hash(o, s);
  // A hash that could not be computed counts as no match, so the legacy form still gets its turn.
  if (current && *current == stored) return {};
  auto legacy = compute_legacy_options_hash(o, s);
  if (legacy && *legacy == stored) return {};
  // Reports the current form even though the legacy one was tried too; 64 zeros stand in when it
  // could not be computed.
  return unexpected(Mismatch{current ? current->to_hex() : std::string(64, '0'), stored.to_hex()});
}

HashedOptions hashed_options_of(const options::SupertableOptions& o) {
  HashedOptions h;
  h.id_column = o.id_column;
  for (const auto& c : o.fts_columns)
    h.fts_columns.push_back({c.name, c.stopwords, c.stemmer, c.positions, c.stored});
  for (const auto& v : o.vector_columns)
    h.vector_columns.push_back({v.column, v.dim, v.rot_seed, std::string(schema::metric_name(v.metric))});
  // Without a schema the field list stays empty, which the legacy hash encodes as a count of zero.
  if (o.schema)
    for (const auto& f : o.schema->fields())
      h.schema_fields.push_back({f->name(), schema::type_display(f->type()), f->nullable()});
  return h;
}

Result<part::ContentHash, std::string> compute_options_hash(const options::SupertableOptions& o,
                                                            const list::PartitionStrategy& s) {
  return compute_options_hash(hashed_options_of(o), s);
}

Result<void, Mismatch> verify_options_hash(const options::SupertableOptions& o, const list::PartitionStrategy& s,
                                           const part::ContentHash& stored) {
  return verify_options_hash(hashed_options_of(o), s, stored);
}

}  // namespace korvel::supertable::manifest::options_hash
