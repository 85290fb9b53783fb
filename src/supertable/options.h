// SupertableOptions: the per-table options value: the validated index declarations (id
// column, full-text columns with BM25 parameters, vector columns with dimensions), the
// table's first schema, the services a table works with and the table-level settings
// with their defaults. Built and validated once per create or open by
// SupertableOptions::make, completed by the catalog (storage, memory budget, caches),
// then shared read-only: nothing changes a shared options value.
//
// Services whose layers are not linked in yet (reader caches, disk caches) are held
// through forward-declared types and stay empty until those layers set them.
#pragma once
#include <arrow/type_fwd.h>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "superfile/builder/options.h"
#include "supertable/table_error.h"
#include "supertable/manifest/list/partition_strategy.h"
#include "supertable/schema/table_schema.h"
#include "utils/result.h"
#include "utils/temp_dir.h"

namespace korvel::storage {
class StorageProvider;
}
namespace korvel::memory {
class ConnectionMemoryBudget;
}
namespace korvel::runtime_bridge {
class CpuPool;
}
namespace korvel::supertable::reader_cache {
class SuperfileReaderCache;
}  // namespace korvel::supertable::reader_cache
namespace korvel::supertable::reader_cache::disk {
class DiskCacheStore;
}  // namespace korvel::supertable::reader_cache::disk
namespace korvel::supertable::manifest::disk_cache {
class ManifestDiskCache;
}
namespace korvel::supertable::table {
class Supertable;
}
namespace korvel::supertable::wal {
struct WalListing;
class WalStoreError;
}

namespace korvel::supertable::options {

// When a read first re-reads the commit pointer.
struct RefreshPolicy {
  enum class Kind { Always, Every, Never };
  Kind kind = Kind::Every;
  std::chrono::nanoseconds every{std::chrono::seconds(1)};  // Kind::Every
};

// The manifest list's strategies; the options hold the one a table starts with.
using manifest::list::PartitionStrategy;

// Per-superfile placement indexes the vector query code builds once.
struct GappedPlacementCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const void>> by_superfile;
  uint64_t pruned_for_manifest_id = 0;  // the manifest id the map was last pruned for
};

// The centroid section most recently fetched for a table (held by the layer that
// fetches it; opaque here). One per options value, shared by every copy of it: the
// handle, its snapshots and readers; a companion's options get their own.
struct CentroidSectionCache {
  std::mutex mutex;  // held across one fetch, so concurrent callers fetch once
  std::shared_ptr<const void> section;
};

// The resident vector index most recently hydrated for a table (opaque here: held by
// the query layer), and the blobs that could not be hydrated, by reference, so a broken blob
// is not fetched and decoded again by every query. Lock order: hydrate, then slot.
struct ResidentIndexSlot {
  struct Failure {
    bool permanent = false;                           // hash or decode failure: never retried
    std::chrono::steady_clock::time_point retry_at;   // storage failure: not before then
    std::chrono::milliseconds backoff{0};
  };
  std::mutex hydrate;  // held across one hydration, so concurrent queries hydrate once
  std::mutex slot;     // guards `index` and `failures`
  std::shared_ptr<const void> index;
  std::map<std::string, Failure> failures;
  // Graph builds refused for this table. Key: the refused rows' population key and a
  // fingerprint of the settings the build read; bound: kMaxRefusals, the oldest dropped;
  // owner: this slot; invalidation: other rows or settings are another key. A drain and
  // the commits after it in one optimize ask for the graph of the same rows: a refusal
  // already measured is not built again. Off with vector.hnsw_retry_refused.
  static constexpr size_t kMaxRefusals = 16;
  std::deque<std::pair<uint64_t, std::string>> refusals;  // guarded by `slot`
  // Flat indexes this process measured and published. Key: the index's uri and the
  // settings its gate read; bound: kMaxRefusals, the oldest dropped; owner: this slot;
  // invalidation: other settings are another key. A stamp keeps a prior flat index
  // without building it again only when listed: one stored by another process may have
  // been gated against a lower target, or by a gate that measured differently.
  std::deque<std::string> gated_flat;  // guarded by `slot`
};

// The centroid router of a table (opaque here: held by the query layer). The record is
// swapped atomically and read without a lock; `lock` makes loads and builds single-flight.
struct CentroidRouterCache {
  std::mutex lock;
  std::atomic<std::shared_ptr<const void>> record;
};

struct SupertableOptions {
  std::string id_column = "_id";                                   // row-id column name
  std::vector<superfile::builder::FtsConfig> fts_columns;          // full-text declarations
  std::vector<superfile::builder::VectorConfig> vector_columns;    // vector declarations
  std::shared_ptr<arrow::Schema> schema;                           // declared user schema
  std::shared_ptr<const schema::TableSchema> table_schema;         // first schema
  std::optional<PartitionStrategy> partition_strategy;             // none: ingestion time by day
  RefreshPolicy refresh_policy;                                    // Every 1 s
  // The open-time pass of the write-ahead protocol (finish unfinished deletes and
  // updates, then sweep finished documents), run by every handle built over storage
  // before anyone reads through it. Its code sits above the handle, so whoever opens
  // tables sets it (the catalog's build_options does); a handle built over storage
  // without it warns that it skipped recovery. `prefetched`: the log's listing when the
  // open issued it beside its own reads; null: the pass lists the log itself.
  void (*open_recovery)(const table::Supertable&, const Result<wal::WalListing, wal::WalStoreError>* prefetched) =
      nullptr;
  std::shared_ptr<storage::StorageProvider> storage;               // none: in-memory table
  std::shared_ptr<reader_cache::SuperfileReaderCache> reader_cache;
  std::shared_ptr<reader_cache::disk::DiskCacheStore> disk_cache;
  std::shared_ptr<manifest::disk_cache::ManifestDiskCache> manifest_disk_cache;
  runtime_bridge::CpuPool* reader_pool = nullptr;  // process-wide, outlives the options
  runtime_bridge::CpuPool* writer_pool = nullptr;
  std::shared_ptr<memory::ConnectionMemoryBudget> memory_budget;
  // `memory.process_limit_bytes`: the SQL that mutations run is watched against it.
  std::optional<uint64_t> process_limit_bytes;
  std::optional<uint64_t> user_cell_count;                         // none: configuration key
  std::optional<uint64_t> hidden_cell_count;                       // none: configuration key
  uint64_t manifest_part_max_entries = 10000;
  uint64_t manifest_part_max_bytes = 10485760;
  int64_t drain_batch_superfiles = 1;
  uint64_t commit_threshold_size_mb = 1024;
  uint64_t superfile_buffer_split_mb = 64;
  uint64_t multipart_threshold_bytes = 104857600;
  uint32_t commit_attempts = 10;
  // Term-index segments of one size tier a commit merges into one; below 2 a commit only
  // adds its own segment (the rebuild of maintenance still makes one).
  uint32_t term_index_merge_factor = 4;
  uint32_t max_sealed_retries = 16;
  uint64_t stale_seal_timeout_ms = 120000;  // a compaction seal this old is abandoned
  // The configuration's `compaction` section: what an optimize of the table uses where
  // its caller sets nothing (optimize::default_options), and the hidden index's fill floor.
  config::CompactionSettings compaction;
  bool warm_disk_cache_on_commit = true;
  // Mapped memory the disk cache is trimmed to after a commit's warm-up; none: no trim.
  std::optional<uint64_t> mmap_target_bytes;
  bool drain_splice = false;
  bool verify_crc_on_open = true;
  bool summary_centroids_from_superfiles = false;
  superfile::builder::VectorLayout vector_layout = superfile::builder::VectorLayout::Ivf;
  std::shared_ptr<GappedPlacementCache> gapped_placements;
  uint32_t eager_part_load_limit = 4294967295u;  // compared by the snapshot loader
  // Taken from the configuration snapshot when the options are made and passed down to
  // decoders, builds, queries and maintenance, which never read the process-wide
  // configuration.
  std::filesystem::path scratch_root;    // build scratch files; empty: the system temp directory
  // Where scratch files go: `scratch_root`, else the system temporary directory. Named,
  // not checked: what creates files there reports a missing directory as its error.
  std::filesystem::path scratch_dir() const {
    return ::korvel::utils::scratch_dir_or_system(scratch_root);
  }
  bool fts_profile = false;              // full-text finish profile on stderr
  bool optimize_phase_timers = false;    // compaction phase times on stderr
  bool drain_build_timers = false;       // drain phase times in the log ("[optdrain]")
  // Full-text queries keep no plan, memo or postings layout and take no shortcut shape
  // (diagnostics.disable_fast_paths): the plain path, for measuring and comparing.
  bool disable_fast_paths = false;
  // Vector settings: search mode, router and widths, the fine probe floor, the default
  // cell counts (when `user_cell_count` / `hidden_cell_count` are none), k-means
  // sampling, the replica budget of packed cell shards, drain and split settings.
  config::VectorSettings vector_settings;
  // Per-table coordination shared by everything built from these options.
  std::shared_ptr<std::mutex> centroid_hydration_lock;
  std::shared_ptr<std::atomic<uint64_t>> shared_cell;
  std::shared_ptr<CentroidSectionCache> centroid_sections = std::make_shared<CentroidSectionCache>();
  std::shared_ptr<ResidentIndexSlot> resident_index = std::make_shared<ResidentIndexSlot>();
  std::shared_ptr<CentroidRouterCache> centroid_router = std::make_shared<CentroidRouterCache>();

  // Validates the declarations against the user schema (first failure wins) and builds
  // the options with their defaults.
  // The settings come from `config`, a configuration snapshot (the connection's); the
  // overload without one takes the process configuration.
  static Result<SupertableOptions, error::BuildError> make(
      std::shared_ptr<arrow::Schema> schema, std::vector<superfile::builder::FtsConfig> fts_columns,
      std::vector<superfile::builder::VectorConfig> vector_columns, const config::Config& config);
  static Result<SupertableOptions, error::BuildError> make(
      std::shared_ptr<arrow::Schema> schema, std::vector<superfile::builder::FtsConfig> fts_columns,
      std::vector<superfile::builder::VectorConfig> vector_columns);

  SupertableOptions with_disk_cache(std::shared_ptr<reader_cache::disk::DiskCacheStore> cache) &&;
  SupertableOptions with_manifest_disk_cache(std::shared_ptr<manifest::disk_cache::ManifestDiskCache> cache) &&;
  SupertableOptions with_partition_strategy(PartitionStrategy strategy) &&;
  // Takes every value of `table` that came from its configuration snapshot, so a
  // table's companion follows the table's settings.
  void inherit_configuration(const SupertableOptions& table);
  // The held strategy, or ingestion time with 86400-second granularity.
  PartitionStrategy effective_partition_strategy() const;
  // The resolver of name-keyed superfiles.
  schema::LegacyNames legacy_names() const;
};

// The vector settings of `options`, or the built-in defaults for a snapshot made
// without options.
const config::VectorSettings& vector_settings_of(const SupertableOptions* options);

// The options of one superfile build for a table, derived from its schema.
superfile::builder::BuilderOptions builder_options_for(const schema::TableSchema& table_schema,
                                                       const SupertableOptions& options);
// Refuses names holding the 0x1F separator or starting with "krv.".
Result<void, error::BuildError> check_user_column_name(const std::string& name);

// One entry of a superfile's "krv.vec.columns" footer value.
struct VectorColumnRecord {
  std::string column;
  std::optional<uint32_t> field_id;
  uint64_t dim = 0;
  uint64_t rot_seed = 0;
  std::string metric;

  // Reads one record: an object (keys in any order, a repeated key refused) or an array
  // of the five values in the order column, field_id, dim, rot_seed, metric.
  static Result<VectorColumnRecord, std::string> from_json(const nlohmann::json& value);
};
// Reads the whole footer value, refusing repeated keys.
Result<std::vector<VectorColumnRecord>, std::string> vector_columns_from_json(std::string_view text);

}  // namespace korvel::supertable::options
