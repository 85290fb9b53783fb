/*
 * Checks a table's declared index columns against its Arrow schema and turns them, with one
 * configuration snapshot, into the options value that the rest of the table code reads. `make`
 * validates first and fills the value afterwards, so a refused declaration yields no options and
 * leaves the process-wide diagnostics switches as they were. The `with_` setters then complete the
 * value, and `inherit_configuration` carries the settings over to a companion table. For each
 * superfile build, `builder_options_for` derives the builder's options again from a table schema.
 * The last part reads the vector column records of a footer, reporting problems as plain strings.
 */
#include "supertable/options.h"

#include <algorithm>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "config/config.h"
#include "memory/connection_memory_budget.h"
#include "supertable/pools.h"
#include "storage/io_counters.h"
#include "superfile/vector/cell_build.h"
#include "superfile/vector/simd_dispatch.h"
#include "supertable/schema/type_display.h"
#include "utils/json_strict.h"
#include "utils/vocab/vector_dim.h"

namespace korvel::supertable::options {

using error::BuildError;
using BK = error::BuildError::Kind;

// The prefix test is exact and case-sensitive: "krv.x" is refused, while "krv" and "KRV.x" pass.
// An empty name passes too, so in `make` it is the schema lookup that decides about it.
Result<void, BuildError> check_user_column_name(const std::string& name) {
  if (name.find('\x1F') != std::string::npos) return unexpected(BuildError::make(BK::ReservedSeparator, name));
  if (name.size() >= 4 && name.compare(0, 4, "krv.") == 0)
    return unexpected(BuildError::make(BK::ReservedPrefix, name));
  return {};
}

Result<SupertableOptions, BuildError> SupertableOptions::make(
    std::shared_ptr<arrow::Schema> schema, std::vector<superfile::builder::FtsConfig> fts_columns,
    std::vector<superfile::builder::VectorConfig> vector_columns) {
  return make(std::move(schema), std::move(fts_columns), std::move(vector_columns), config::global());
}

// `schema` must not be null, since it is read at once. The checks run in a fixed order that
// decides which error a caller sees: the reserved id name, the full-text columns, the vector
// columns, then repeated names. The arguments are moved from only after all of them pass.
Result<SupertableOptions, BuildError> SupertableOptions::make(
    std::shared_ptr<arrow::Schema> schema, std::vector<superfile::builder::FtsConfig> fts_columns,
    std::vector<superfile::builder::VectorConfig> vector_columns, const config::Config& cfg) {
  const std::string id_column = "_id";
  for (const auto& f : schema->fields())
    if (f->name() == id_column) return unexpected(BuildError::make(BK::ReservedIdName, id_column));

  // Matches names exactly and returns the first field that fits, or null, which the callers report
  // as a missing column.
  auto lookup = [&](const std::string& name) -> std::shared_ptr<arrow::Field> {
    for (const auto& f : schema->fields())
      if (f->name() == name) return f;
    return nullptr;
  };
  for (const auto& fts : fts_columns) {
    KORVEL_TRY(check_user_column_name(fts.name));
    auto f = lookup(fts.name);
    if (!f) return unexpected(BuildError::make(BK::FtsColumnMissing, fts.name));
    // Only Arrow's string type with 64-bit offsets is accepted; a plain `utf8` column is refused
    // here.
    if (f->type()->id() != arrow::Type::LARGE_STRING)
      return unexpected(BuildError::fts_column_type(fts.name, schema::type_display(f->type())));
    if (!schema::bm25_params_valid(fts.k1, fts.b))
      return unexpected(BuildError::bm25_params(fts.name, fts.k1, fts.b));
  }
  for (const auto& vec : vector_columns) {
    KORVEL_TRY(check_user_column_name(vec.column));
    if (!vocab::vector_dim_in_range(vec.dim)) return unexpected(BuildError::vector_dim_range(vec.column, vec.dim));
    auto f = lookup(vec.column);
    if (!f) return unexpected(BuildError::make(BK::VectorColumnMissing, vec.column));
    if (f->type()->id() != arrow::Type::FIXED_SIZE_LIST)
      return unexpected(BuildError::vector_column_type(vec.column, vec.dim, schema::type_display(f->type())));
    // The type id check above makes this downcast valid; keep it ahead of the cast.
    const auto& fsl = static_cast<const arrow::FixedSizeListType&>(*f->type());
    if (fsl.value_type()->id() != arrow::Type::FLOAT)
      return unexpected(BuildError::vector_column_type(vec.column, vec.dim, schema::type_display(f->type())));
    // Any negative list size is reported as UINT64_MAX in the mismatch error, instead of a
    // different wrapped number for each value.
    uint64_t list_size = fsl.list_size() < 0 ? UINT64_MAX : static_cast<uint64_t>(fsl.list_size());
    if (list_size != vec.dim) return unexpected(BuildError::vector_dim_mismatch(vec.column, vec.dim, list_size));
  }
  // This runs after the type checks, so a name declared both as text and as vector has already
  // failed there: one field cannot be a large string and a fixed-size list. A repeat found here is
  // one name given twice in the same list.
  std::set<std::string> names;
  for (const auto& fts : fts_columns)
    if (!names.insert(fts.name).second) return unexpected(BuildError::make(BK::DuplicateLogicalName, fts.name));
  for (const auto& vec : vector_columns)
    if (!names.insert(vec.column).second) return unexpected(BuildError::make(BK::DuplicateLogicalName, vec.column));

  SupertableOptions o;
  o.id_column = id_column;
  // Has to come before the three moves below, because it reads the schema and both column lists.
  o.table_schema = std::make_shared<const schema::TableSchema>(
      schema::TableSchema::from_options(*schema, fts_columns, vector_columns));
  o.schema = std::move(schema);
  o.fts_columns = std::move(fts_columns);
  o.vector_columns = std::move(vector_columns);
  o.reader_pool = &shared_reader_pool();
  o.writer_pool = &shared_writer_pool();
  o.memory_budget = memory::ConnectionMemoryBudget::measured();
  o.process_limit_bytes = cfg.memory.process_limit_bytes;
  o.stale_seal_timeout_ms = cfg.compaction.stale_seal_timeout_ms;
  o.compaction = cfg.compaction;
  o.scratch_root = config::scratch_root(cfg);
  o.fts_profile = cfg.diagnostics.fts_profile;
  o.optimize_phase_timers = cfg.diagnostics.optimize_phase_timers;
  o.drain_build_timers = cfg.diagnostics.drain_build_timers;
  o.disable_fast_paths = cfg.diagnostics.disable_fast_paths;
  o.commit_threshold_size_mb = cfg.supertable.commit_threshold_size_mb;
  o.superfile_buffer_split_mb = cfg.supertable.superfile_buffer_split_mb;
  o.verify_crc_on_open = cfg.supertable.verify_crc_on_open;
  // The cap is applied before the narrowing, so an oversized setting ends at the maximum and is
  // not cut down to its low 32 bits.
  o.term_index_merge_factor = static_cast<uint32_t>(std::min(cfg.supertable.term_index_merge_factor, config::kTermIndexMergeFactorMax));
  o.vector_settings = cfg.vector;
  // The kernels' instruction-set switches are process-wide; they follow the first
  // configuration snapshot taken before any kernel runs, and the cell builds' phase
  // timers follow the first snapshot of all. The I/O diagnostics switches
  // follow the latest snapshot.
  superfile::vector::simd_dispatch::set_diagnostics_flags(cfg.diagnostics.disable_avx512,
                                                          cfg.diagnostics.disable_avx2);
  // The initializer of a function-local static runs once, even when several threads make options
  // together. Later calls skip the lambda whatever their configuration says; the bool exists only
  // to trigger it.
  static const bool build_timers_set = [&] {
    superfile::vector::build_phase_timers::set_enabled(cfg.diagnostics.drain_build_timers);
    return true;
  }();
  (void)build_timers_set;
  storage::io_counters::configure(storage::io_counters::switches_for(cfg.diagnostics.io_timeline,
                                                                     cfg.diagnostics.vector_phase_trace_env));
  // These three pointers have no default in the struct, so an options value built without `make`
  // holds them null. Copies of the value share the same objects, which is what lets them
  // coordinate.
  o.gapped_placements = std::make_shared<GappedPlacementCache>();
  o.centroid_hydration_lock = std::make_shared<std::mutex>();
  o.shared_cell = std::make_shared<std::atomic<uint64_t>>(0);
  return o;
}

// Callable on an rvalue only: it changes the value in place and moves it out, so setters can be
// chained, and the source must not be used afterwards.
SupertableOptions SupertableOptions::with_disk_cache(std::shared_ptr<reader_cache::disk::DiskCacheStore> cache) && {
  disk_cache = std::move(cache);
  return std::move(*this);
}

SupertableOptions SupertableOptions::with_manifest_disk_cache(std::shared_ptr<manifest::disk_cache::ManifestDiskCache> cache) && {
  manifest_disk_cache = std::move(cache);
  return std::move(*this);
}

SupertableOptions SupertableOptions::with_partition_strategy(PartitionStrategy strategy) && {
  partition_strategy = std::move(strategy);
  return std::move(*this);
}

// Each setting that `make` takes from the configuration needs a line here, or a companion silently
// keeps its own value. Schema, storage, caches, pools and the memory budget are left untouched.
void SupertableOptions::inherit_configuration(const SupertableOptions& table) {
  stale_seal_timeout_ms = table.stale_seal_timeout_ms;
  compaction = table.compaction;
  scratch_root = table.scratch_root;
  fts_profile = table.fts_profile;
  optimize_phase_timers = table.optimize_phase_timers;
  drain_build_timers = table.drain_build_timers;
  disable_fast_paths = table.disable_fast_paths;
  commit_threshold_size_mb = table.commit_threshold_size_mb;
  superfile_buffer_split_mb = table.superfile_buffer_split_mb;
  verify_crc_on_open = table.verify_crc_on_open;
  term_index_merge_factor = table.term_index_merge_factor;
  vector_settings = table.vector_settings;
  commit_attempts = table.commit_attempts;
  process_limit_bytes = table.process_limit_bytes;
}

PartitionStrategy SupertableOptions::effective_partition_strategy() const {
  if (partition_strategy) return *partition_strategy;
  return manifest::list::IngestionTime{86400};
}

schema::LegacyNames SupertableOptions::legacy_names() const { return schema::LegacyNames{id_column, table_schema}; }

const config::VectorSettings& vector_settings_of(const SupertableOptions* options) {
  // Static, so the reference returned for null options stays valid. Otherwise the reference points
  // into `options` and lives no longer than it does.
  static const config::VectorSettings kDefaults{};
  return options ? options->vector_settings : kDefaults;
}

superfile::builder::BuilderOptions builder_options_for(const schema::TableSchema& ts,
                                                       const SupertableOptions& options) {
  std::vector<superfile::builder::VectorConfig> vectors;
  std::vector<superfile::builder::FtsConfig> fts;
  // Field ids of the indexed columns by name, filled by both loops and handed to the builder at
  // the end.
  std::map<std::string, uint32_t> outside;
  for (const auto& f : ts.fields) {
    if (!f.index) continue;
    if (const auto* v = f.index->vector()) {
      // A vector index on a field of another type is passed over without an error; the cast to a
      // list type below relies on this test.
      if (f.data_type->id() != arrow::Type::FIXED_SIZE_LIST) continue;
      superfile::builder::VectorConfig c;
      c.column = f.name;
      c.dim = static_cast<uint64_t>(static_cast<const arrow::FixedSizeListType&>(*f.data_type).list_size());
      c.rot_seed = v->rot_seed;
      c.metric = v->metric;
      c.rerank_codec = v->rerank_codec;
      vectors.push_back(std::move(c));
      outside[f.name] = f.id.value;
    }
  }
  for (const auto& f : ts.fields) {
    if (!f.index) continue;
    if (const auto* x = f.index->fts()) {
      superfile::builder::FtsConfig c;
      c.name = f.name;
      c.k1 = x->bm25.k1;
      c.b = x->bm25.b;
      // Any value other than English turns the option off, and the stemmer below follows the same
      // rule.
      c.stopwords = x->stopwords == schema::Stopwords::English;
      c.stemmer = x->stemmer == schema::Stemmer::English;
      c.positions = x->positions;
      c.stored = x->stored;
      fts.push_back(std::move(c));
      outside[f.name] = f.id.value;
    }
  }
  superfile::builder::BuilderOptions b(ts.scalar_schema(options.id_column), options.id_column,
                                       std::move(fts), std::move(vectors));
  b.vector_layout = options.vector_layout;
  b.schema_id = ts.schema_id;
  b.scratch_root = options.scratch_root;
  b.kmeans_pts_per_centroid = options.vector_settings.kmeans_pts_per_centroid;
  b.fts_profile = options.fts_profile;
  b.phase_timers = options.optimize_phase_timers;
  return std::move(b).with_field_ids_outside_schema(std::move(outside));
}

// ---- "krv.vec.columns" records ----

Result<VectorColumnRecord, std::string> VectorColumnRecord::from_json(const nlohmann::json& v) {
  using json = nlohmann::json;
  VectorColumnRecord r;
  auto u64 = [](const json& x, const char* key) -> Result<uint64_t, std::string> {
    // The JSON library stores a parsed non-negative integer as unsigned, but a value built in code
    // from a signed int as signed, so both are accepted. Thus 128 passes, while -1 and 128.0 are
    // refused.
    if (x.is_number_unsigned()) return x.get<uint64_t>();
    if (x.is_number_integer() && x.get<int64_t>() >= 0) return static_cast<uint64_t>(x.get<int64_t>());
    return unexpected(fmt::format("field `{}`: expected an unsigned integer, found {}", key, x.dump()));
  };
  // Handles one field for both record forms, so objects and arrays obey the same type rules. It
  // writes straight into `r`, which is returned only if no field fails.
  auto read_field = [&](const char* key, const json& x) -> Result<void, std::string> {
    std::string_view k = key;
    if (k == "column" || k == "metric") {
      if (!x.is_string()) return unexpected(fmt::format("field `{}`: expected a string, found {}", key, x.dump()));
      (k == "column" ? r.column : r.metric) = x.get<std::string>();
    } else if (k == "field_id") {
      // Null leaves the id empty. The array form needs this, because its positions are fixed and
      // an absent id still takes up the second one.
      if (x.is_null()) return {};
      KORVEL_TRY_ASSIGN(uint64_t id, u64(x, key));
      // Tested before the cast, which would wrap: 4294967295 is kept, while 4294967296 is refused
      // and does not become 0.
      if (id > 0xFFFFFFFFull) return unexpected(fmt::format("field `field_id`: {} is not below 2^32", id));
      r.field_id = static_cast<uint32_t>(id);
    } else if (k == "dim") {
      KORVEL_TRY_ASSIGN(r.dim, u64(x, key));
    } else if (k == "rot_seed") {
      KORVEL_TRY_ASSIGN(r.rot_seed, u64(x, key));
    }
    return {};
  };
  static const char* kOrder[] = {"column", "field_id", "dim", "rot_seed", "metric"};
  if (v.is_array()) {
    if (v.size() < 5)
      return unexpected(fmt::format("invalid length {}, expected a vector column record of 5 elements", v.size()));
    // Only the first five elements are read; a longer array is accepted and the rest has no
    // effect.
    for (size_t i = 0; i < 5; ++i) KORVEL_TRY(read_field(kOrder[i], v[i]));
    return r;
  }
  if (!v.is_object()) return unexpected(fmt::format("expected a vector column record, found {}", v.dump()));
  // Walks the expected keys, not the object's own, so unknown keys are ignored. Errors follow this
  // order too: a record lacking both `dim` and `metric` reports `dim`.
  for (const char* key : kOrder) {
    auto it = v.find(key);
    if (it == v.end()) {
      if (std::string_view(key) == "field_id") continue;
      return unexpected(fmt::format("missing field `{}`", key));
    }
    KORVEL_TRY(read_field(key, *it));
  }
  return r;
}

Result<std::vector<VectorColumnRecord>, std::string> vector_columns_from_json(std::string_view text) {
  // Repeated keys have to be refused while parsing, since a parsed object holds each key once and
  // `from_json` could no longer notice them.
  KORVEL_TRY_ASSIGN(auto doc, utils::parse_json_unique_keys(text));
  if (!doc.is_array()) return unexpected(std::string("expected an array of vector column records"));
  std::vector<VectorColumnRecord> out;
  // The first bad record fails the whole read, so no partial list is returned. An empty array
  // gives an empty list.
  for (const auto& el : doc) {
    KORVEL_TRY_ASSIGN(auto r, VectorColumnRecord::from_json(el));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvel::supertable::options
