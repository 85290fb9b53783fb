// The process-wide configuration: a built-in YAML document overridden in turn by
// /etc/korvel/config.yaml, $XDG_CONFIG_HOME/korvel/config.yaml (else
// $HOME/.config/korvel/config.yaml) and ./korvel.yaml. Loaded once, on first use,
// then read-only. A broken layer makes the whole configuration fall back to the
// built-in defaults with one logged error; environment variables never change a value.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace YAML {
class Node;
}

namespace korvel::config {

// "auto" or an explicit count.
struct ThreadCount {
  std::optional<uint64_t> count;  // nullopt = automatic
  bool is_auto() const { return !count.has_value(); }
  bool operator==(const ThreadCount&) const = default;
};

enum class StorageBackend { None, LocalFs, S3, Azure, Gcs };
enum class StorageColdFetchMode { HybridWithPrefetch, RangeOnly, LazyForegroundWithBackgroundFill };
enum class VectorSearchMode { Ivf, HnswIvf, FlatIvf };
enum class IvfRouter { Stamped, CentroidGraph, Auto };
enum class VectorHnswPlane { Sq16, Sq8, Sq4, Sq4Residual };
enum class DrainConsolidate { Kmeans, Splice };
enum class CentroidAlignment { Local, Global };

struct SupertableSettings {
  ThreadCount reader_threads;   // accepted, sizes nothing: the pools follow the processor count
  ThreadCount writer_threads;   // accepted, sizes nothing
  std::string id_column = "_id";  // accepted, changes nothing: the id column is always "_id"
  uint64_t commit_threshold_size_mb = 1024;
  uint64_t superfile_buffer_split_mb = 64;
  bool verify_crc_on_open = true;
  uint64_t term_index_merge_factor = 4;
};
// A factor above the sixteen segments a commit leaves at most acts as one of seventeen;
// a value past this bound is refused as a mistake rather than cut down silently.
inline constexpr uint64_t kTermIndexMergeFactorMax = 1024;

// The storage wiring keys (backend to storage_options) are accepted and change nothing:
// a connection's storage comes from its URI and the arguments of connect. The disk cache
// keys are the defaults of every connection that does not set its own (catalog connect).
struct StorageSettings {
  StorageBackend backend = StorageBackend::None;
  std::optional<std::filesystem::path> local_root;
  std::optional<std::filesystem::path> scratch_root;  // temp files; TMPDIR when unset
  std::optional<std::string> bucket;
  std::map<std::string, std::string> storage_options;
  std::string prefix;
  std::optional<std::filesystem::path> disk_cache_root;  // connect's cache_dir when it gives none
  uint64_t disk_budget_bytes = 10737418240ull;           // starting budget of an engine-sized store
  uint64_t manifest_disk_budget_bytes = 2147483648ull;
  StorageColdFetchMode cold_fetch_mode = StorageColdFetchMode::LazyForegroundWithBackgroundFill;
  uint64_t cold_fetch_streams = 16;
  uint64_t cold_fetch_chunk_bytes = 16777216;
  uint64_t prefetch_concurrency = 8;
  uint64_t mmap_cold_threshold_secs = 300;
  uint64_t mmap_sweep_interval_secs = 75;
};

// The `compaction` section, and the record of one compaction pass's settings: the
// section gives the settings an optimize uses where its caller sets none.
struct CompactionSettings {
  uint64_t target_superfile_size_mb = 1024;
  uint8_t min_fill_percent = 80;
  uint64_t min_superfiles_for_merge = 50;
  uint64_t max_memory_mb = 3072;
  std::optional<uint64_t> max_concurrent_jobs;  // per pass only: not a configuration key
  uint64_t stale_seal_timeout_ms = 120000;
};

// The smallest `vector.cell_split_doc_cap` a load accepts: the smallest cell the
// split planner's modality test examines.
inline constexpr uint64_t kCellSplitDocCapFloor = 128;

struct VectorSettings {
  std::optional<uint64_t> inner_budget;
  uint64_t fine_nprobe_floor = 4;
  double target_recall = 0.99;
  double fine_nprobe_pct = 0.0;
  float serve_near_tie_slack = 0.30f;
  uint64_t admit_extension_mult = 3;
  uint64_t kmeans_pts_per_centroid = 64;
  VectorSearchMode search_mode = VectorSearchMode::Ivf;
  VectorHnswPlane hnsw_plane = VectorHnswPlane::Sq8;
  IvfRouter ivf_router = IvfRouter::Auto;
  uint64_t global_fine_fanout = 1024;
  uint64_t global_fine_rerank_mult = 128;
  bool global_fine_coalesce = false;
  uint64_t global_fine_graph_ef = 0;
  double centroid_graph_concentration_ratio = 0.5;
  uint64_t centroid_graph_scale_floor_docs = 10000000;
  uint64_t centroid_graph_max_fanout = 4096;
  double centroid_graph_parity_gap = 0.03;
  uint64_t hnsw_ef_ceil = 2048;
  uint64_t hnsw_ef_construction = 200;
  uint64_t hnsw_ef_search = 0;
  uint64_t hnsw_m0 = 0;
  double hnsw_register_floor = 0.98;
  double flat_register_floor = 0.80;
  uint64_t hnsw_refine_k = 256;
  uint64_t hnsw_max_docs = 10000000;
  uint64_t flat_max_docs = 1000000;
  uint64_t hnsw_probe_max_docs = 100000;
  bool hnsw_retry_refused = false;
  uint64_t cell_split_doc_cap = 500000;
  double cell_split_modality_d = 8.0;
  CentroidAlignment user_centroids = CentroidAlignment::Local;
  int64_t drain_batch_superfiles = 64;
  float drain_replica_target_factor = 1.0f;
  DrainConsolidate drain_consolidate = DrainConsolidate::Kmeans;
  bool drain_graph_assign = true;
  ThreadCount drain_read_concurrency;
  ThreadCount maintenance_threads;
  uint64_t user_cell_count = 256;
  uint64_t hidden_cell_count = 256;
  uint64_t compaction_target_mb = 2048;
  uint64_t compaction_min_superfiles_for_merge = 2;
  uint64_t compaction_max_memory_mb = 4096;
};

struct DiagnosticsSettings {
  bool drain_build_timers = false;
  bool optimize_phase_timers = false;
  bool fts_profile = false;
  bool io_timeline = false;
  bool disable_avx512 = false;
  bool disable_avx2 = false;
  bool disable_background_fill = false;
  bool disable_fast_paths = false;
  // Not a document key: KORVEL_TRACE_VECTOR_WARM_PHASES present (any value) when loaded.
  bool vector_phase_trace_env = false;
};

struct MemorySettings {
  uint64_t connection_budget_bytes = 0;  // connect's budget when it gives none; 0: measure only
  std::optional<uint64_t> process_limit_bytes;
};

// The error of a load. Never leaves this module: global() logs it and falls back.
struct ConfigError {
  enum class Kind { Load, Invalid };
  Kind kind;
  std::string message;
  // "config load failed: {}" or "invalid config: {}".
  std::string to_string() const;
};

// One layer of the stack: its YAML text and where it came from (for messages).
struct Layer {
  std::string origin;
  std::string text;
};

struct Config {
  SupertableSettings supertable;
  StorageSettings storage;
  CompactionSettings compaction;
  VectorSettings vector;
  DiagnosticsSettings diagnostics;
  MemorySettings memory;

  // Reads the built-in document and the layer files that exist, then from_layers.
  static Result<Config, ConfigError> load();
  // Merges the layers (lowest first; the built-in document must be first), refuses
  // removed keys (each with its own message), converts, clamps and validates.
  static Result<Config, ConfigError> from_layers(const std::vector<Layer>& layers);
  // The compiled-in defaults (the built-in document alone).
  static Config defaults();
  // `loaded`, or the defaults after logging the fallback error (what global() stores).
  static Config or_fallback(Result<Config, ConfigError> loaded);

  // Puts defaults in place of four out-of-range router keys, warning for each.
  void clamp_vector_autotuning();
  // The message of the first failing check; may create the scratch directory.
  Result<void, std::string> validate() const;
};

// The built-in default document.
const std::string& builtin_document();

// The layer files that exist, lowest precedence first (built-in not included).
std::vector<std::filesystem::path> layer_paths();

// The process-wide configuration; loads it on the first call. Never fails.
const Config& global();

// `storage.scratch_root` of `c` (of the process configuration without one) when set,
// else TMPDIR, else "/tmp".
std::filesystem::path scratch_root(const Config& c);
std::filesystem::path scratch_root();

}  // namespace korvel::config
