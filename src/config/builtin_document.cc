/*
 * Supplies the default configuration as one YAML text held in the program, so it can be had
 * without opening a file. The single accessor builds the string on first use and hands out the
 * same object afterwards. It does no parsing or checking: the text is returned exactly as written,
 * with its comments, and turning it into settings is left to the caller.
 */
#include "config/config.h"

namespace korvel::config {

// Several values depend on each other and should be changed together. A full 1024 MiB commit
// buffer cut every 64 MiB gives 16 pieces. The compaction floor is 80 % of 1024 MiB, about 819
// MiB, so four 200 MiB superfiles stay below it and five pass. Sixteen download streams of 16 MiB
// chunks put up to 256 MiB in flight for one superfile. With a 300 second idle limit and a sweep
// every 75, a map goes after roughly 300 to 375 idle seconds. The router calibration may relax to
// 0.98 - 0.03 = 0.95.
const std::string& builtin_document() {
  // In a raw string, quotes, backslashes and dollar signs stand for themselves, and the text ends
  // at the first )YAML" sequence, which must therefore not occur inside it. The text starts right
  // after the opening parenthesis, so the document has no blank first line. Indentation is YAML
  // structure: keys sit two spaces below their section, and tabs aren't allowed there. A key with
  // nothing after it, like one set to ~, is null, which differs from the empty string given to
  // prefix. process_limit_bytes is commented out, so a parser doesn't see that key at all.
  static const std::string doc = R"YAML(# korvel default configuration.
#
# This document is compiled into the engine and is the floor of the configuration
# stack. Three files override it, in order of increasing precedence:
#   1. /etc/korvel/config.yaml                  (system-wide)
#   2. $XDG_CONFIG_HOME/korvel/config.yaml      (per user; $HOME/.config/korvel/config.yaml
#                                                when XDG_CONFIG_HOME is unset)
#   3. ./korvel.yaml                            (per project, current directory)
# Each layer is a partial override: keys it leaves out fall through to the layers
# below. Environment variables never override the configuration, so a run's effective
# configuration can always be read from files.

# Runtime settings of the tables. Reader fan-out and the writer's parallel commit builds
# run on separate pools so that a long commit cannot spike reader latency.
supertable:
  # Accepted and without effect: the reader pool has one thread per processor.
  reader_threads: auto
  # Accepted and without effect: the writer pool has half the processors, rounded up.
  writer_threads: auto
  # Accepted and without effect: the system-managed primary-key column that every append
  # injects is always named "_id".
  id_column: _id
  # Buffered size in MiB above which the writer commits on its own; 0 turns automatic
  # flushing off.
  commit_threshold_size_mb: 1024
  # A commit's buffer is cut every this many MiB and one superfile is built per piece,
  # in parallel, capped by the writer pool; 0 gives one piece per writer thread.
  superfile_buffer_split_mb: 64
  # Verify the whole-region and per-subsection checksums on every superfile open; false
  # only where storage already verifies checksums.
  verify_crc_on_open: true
  # Term-index segments of one size tier a commit merges into one, so that a query looks
  # its terms up in a few segments rather than one per commit; 0 or 1: every commit only
  # adds its own segment (optimize still rebuilds the index as one); at most 1024.
  term_index_merge_factor: 4

# Storage settings. A connection's storage comes from the URI given to connect(), with
# the storage options given there: the wiring keys backend, local_root, bucket, prefix
# and storage_options are accepted and without effect. The disk cache keys apply to every
# connection that does not set the same thing in its connect() arguments.
storage:
  # Accepted and without effect (none, local_fs, s3, azure or gcs).
  backend: none
  # Accepted and without effect.
  local_root:
  # Accepted and without effect.
  bucket:
  # Accepted and without effect.
  prefix: ""
  # Accepted and without effect: pass object-store options to connect(storage_options=).
  storage_options: {}
  # Directory for temporary files; the system temporary directory when unset.
  scratch_root:
  # Root of the disk caches of a connection that gives no cache_dir: reads of stored
  # superfiles then go through a disk cache in "<disk_cache_root>/<table name>/". For S3
  # the mode "lazy_foreground_with_background_fill" serves opens and searches with exact
  # range reads while a background fill promotes the whole superfile to a memory map.
  # Unset: no disk cache.
  disk_cache_root:
  # Starting byte budget of each table's disk cache when connect() gives no
  # cache_budget_bytes; the engine raises it to fit the table's size on storage.
  disk_budget_bytes: 10737418240
  # Byte budget of the content-addressed cache of manifest parts, held in a
  # "manifest-parts/" directory beside each table's disk cache; independent of
  # disk_budget_bytes; cached parts never go stale and survive restarts.
  manifest_disk_budget_bytes: 2147483648
  # How a superfile missing from the disk cache is fetched when connect() gives no
  # cold_fetch_mode: lazy_foreground_with_background_fill, hybrid_with_prefetch or
  # range_only (no disk cache: refused together with a cache directory).
  cold_fetch_mode: lazy_foreground_with_background_fill
  # Chunks of one superfile download in flight at once (0 counts as 1).
  cold_fetch_streams: 16
  # Chunk size of downloads into the disk cache (0 counts as 1).
  cold_fetch_chunk_bytes: 16777216
  # Background fills of one disk cache running at once (0 counts as 1).
  prefetch_concurrency: 8
  # Idle seconds after which a cached superfile's memory map is released (and a partly
  # filled copy dropped); 0 turns the sweep off.
  mmap_cold_threshold_secs: 300
  # Seconds between the sweeps that release idle memory maps (0 counts as 1).
  mmap_sweep_interval_secs: 75

# Compaction merges the small superfiles of individual commits into target-sized
# superfiles to cut query fan-out. Sizes are in MiB. These are the settings of an
# optimize whose caller leaves them out (Table.optimize without OptimizeOptions, or the
# options it leaves unset).
compaction:
  # Size a compacted output aims for.
  target_superfile_size_mb: 1024
  # Smallest estimated live size that triggers a merge, as a percentage of
  # target_superfile_size_mb (at 80 % of a 1 GiB target, two 200 MiB superfiles do not
  # compact). The hidden vector index compacts with this floor too.
  min_fill_percent: 80
  # Merge once a partition holds this many superfiles below target, even under the size
  # floor; below 2 counts as 2.
  min_superfiles_for_merge: 50
  # Memory budget in MiB for materialising the inputs of one merge: a cap on the input
  # bytes of one merge.
  max_memory_mb: 3072

# Build, search and drain tuning of the vector index. Every value is the engine's
# built-in behaviour, so a fresh installation never needs to touch this section; these
# are the settings that were once separate environment variables and are YAML-only now.
vector:
  # Absolute cap on the fine IVF centroids probed per vector search; unset derives the
  # budget from the probe count times the eligible superfiles at query time.
  inner_budget: ~
  # Recall the drain's calibration aims at when it stamps the table's probe laws; lower
  # trades recall for latency.
  target_recall: 0.99
  # Per-cell fine-probe floor: the fewest fine IVF clusters probed inside each selected
  # cell; pairs with fine_nprobe_pct as the larger of the two.
  fine_nprobe_floor: 4
  # Proportional fine-probe fraction for unfiltered search: floor(pct x the cell's fine
  # cluster count); 0.0 keeps the fixed floor.
  fine_nprobe_pct: 0.0
  # Near-tie window of the exact-fine cell ranking at serve time.
  serve_near_tie_slack: 0.30
  # k-means training points per centroid for the drain's per-cell sub-builds; 0 counts
  # as 64; the sample never exceeds 500000 rows.
  kmeans_pts_per_centroid: 64
  # Search mode of the hidden vector index on the unfiltered path: ivf, hnsw_ivf or
  # flat_ivf (cosine columns only).
  search_mode: ivf
  # For ivf: the cluster router, stamped, centroid_graph or auto.
  ivf_router: auto
  # For centroid_graph: fine clusters a query fans out to, clamped to the table's total.
  global_fine_fanout: 1024
  # For centroid_graph: the exact-rerank over-fetch multiplier of this path.
  global_fine_rerank_mult: 128
  # For centroid_graph: coalesce the selected clusters within each cell into contiguous
  # reads.
  global_fine_coalesce: false
  # For centroid_graph: candidate breadth (ef) of the centroid-graph walk; 0 = twice the
  # fan-out.
  global_fine_graph_ef: 0
  # For auto: take centroid_graph only when the stamped fan-out is below this fraction
  # of the table's fine clusters.
  centroid_graph_concentration_ratio: 0.5
  # For auto: hidden-table document count below which auto picks stamped.
  centroid_graph_scale_floor_docs: 10000000
  # Ceiling on the fan-out the router's recall calibration considers.
  centroid_graph_max_fanout: 4096
  # For auto: how far below hnsw_register_floor the router calibration may relax.
  centroid_graph_parity_gap: 0.03
  # For hnsw_ivf: upper bound of the calibration's ef grid; at least 128.
  hnsw_ef_ceil: 2048
  # For hnsw_ivf: the ef_construction beam of the resident HNSW build.
  hnsw_ef_construction: 200
  # For hnsw_ivf: degree of the graph's base layer; 0 lets the calibrator choose.
  hnsw_m0: 0
  # Recall the graph index's calibrated parameters must reach before it is published.
  hnsw_register_floor: 0.98
  # Register floor of the flat index: a tripwire for a broken plane.
  flat_register_floor: 0.80
  # For hnsw_ivf: resident plane the graph walk scores candidates on: sq16, sq8, sq4 or
  # sq4_residual.
  hnsw_plane: sq8
  # For hnsw_ivf on a coarse plane: candidates re-ranked on full Sq16 before the top k.
  hnsw_refine_k: 256
  # For hnsw_ivf: scale ceiling of the per-row data graph.
  hnsw_max_docs: 10000000
  # For flat_ivf: scale ceiling of the resident 4-bit plane.
  flat_max_docs: 1000000
  # For hnsw_ivf: row cap of the cheap calibration probe.
  hnsw_probe_max_docs: 100000
  # For hnsw_ivf: rebuild a graph refused for the same rows and settings in this process
  # (the commit after a refused drain otherwise skips the identical attempt).
  hnsw_retry_refused: false
  # Documents in a global cell above which maintenance splits it in two.
  cell_split_doc_cap: 500000
  # Ashman-D threshold of a modality-driven split; 0.0 falls back to the cap alone.
  cell_split_modality_d: 8.0
  # How user-superfile clusters align to the global cell grid: local (per-superfile
  # k-means) or global (cluster c is cell c, so the drain routes without re-scoring).
  user_centroids: local
  # User superfiles the drain materialises per batch; -1 unbounded, 0 skips the drain.
  drain_batch_superfiles: 64
  # Target storage amplification of boundary-only replication, shared by commit and
  # drain; at most 1.0 turns it off.
  drain_replica_target_factor: 1.0
  # Per-cell consolidation of the drain: kmeans re-clusters every touched cell, splice
  # carries each user superfile's clusters into the cells unchanged.
  drain_consolidate: kmeans
  # Cell assignment in the drain: true routes each row through a graph over the cell
  # centroids, built once per drain, on cosine grids of 64 cells or more (smaller grids
  # and other metrics keep the exact ranking); false uses the grid's 1-bit shortlist
  # with exact rescoring.
  drain_graph_assign: true
  # Read fan-out of the drain's superfile opens; auto is one per hardware thread within
  # [8, 64]; 0 counts as auto.
  drain_read_concurrency: auto
  # Threads of the maintenance pool; auto is every hardware thread; 0 counts as 1.
  maintenance_threads: auto
  # Cell count of the user table's grid, stamped at create; 0 counts as 1.
  user_cell_count: 256
  # Cell count of the hidden vector index's grid; 0 counts as 1.
  hidden_cell_count: 256
  # Hidden index compaction: a packed cell shard stays a merge candidate below this size.
  compaction_target_mb: 2048
  # Hidden index compaction: a cell consolidates once it has this many shards.
  compaction_min_superfiles_for_merge: 2
  # Hidden index compaction: input bytes packed into one merge pass; keep it at least
  # compaction_target_mb.
  compaction_max_memory_mb: 4096

# Instrumentation and processor-capability switches. Each gates instrumentation or
# forces a slower code path for measurement; none changes query results. All off unless
# profiling or benchmarking.
diagnostics:
  # Report the cell-build phase timers of the vector drain (they always accumulate).
  drain_build_timers: false
  # Log the phase timers of optimize ("[optphase]") and the merge split ("[optmerge]").
  optimize_phase_timers: false
  # Log the full-text builder's finish-phase profile.
  fts_profile: false
  # Capture the object-store I/O timeline.
  io_timeline: false
  # Force the AVX2 vector-distance path even where AVX-512 is available.
  disable_avx512: false
  # Force the scalar vector-distance path even where AVX2 is available.
  disable_avx2: false
  # Skip the disk cache's lazy background fill so foreground-only reads can be measured.
  disable_background_fill: false
  # Full-text search keeps no plan, term memo or postings layout between calls, reads no
  # handle cache and takes no shortcut shape: the plain path, to measure the fast ones
  # against or to compare their answers with.
  disable_fast_paths: false

# A per-connection ceiling on the anonymous heap that the query and ingest paths
# allocate (result batches, the vector shortlist, ingest buffers), so one connection
# cannot grow memory until the process is killed. Memory-mapped superfiles and the disk
# cache are bounded separately.
memory:
  # Bytes, for every connection whose connect() gives no connection_memory_budget_bytes;
  # 0 is measure-only (usage tracked, never refused); a positive value enforces the
  # ceiling, reserving at 90 % of it.
  connection_budget_bytes: 0
  # Process-wide limit for SQL in bytes of anonymous resident memory: a running
  # statement is refused once the process passes it. Unset takes 90 % of the cgroup
  # memory limit; 0 sets no limit.
  # process_limit_bytes: 6442450944
)YAML";
  // The reference stays valid until static objects are destroyed at program exit, so callers may
  // keep it without copying. A function-local static is initialised once even when several threads
  // make the first call together, and being built on first use it is ready for other static
  // initialisers that call this function. Because the object is const and shared, an override has
  // to be applied to a caller's own parsed copy, not to this text.
  return doc;
}

}  // namespace korvel::config
