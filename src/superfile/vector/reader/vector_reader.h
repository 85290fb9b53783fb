// VectorReader: the opened vector region ("KRVVEC01") of one superfile, and the search
// paths that answer one superfile's share of a vector query.
//
// A region holds one IVF subsection per vector column (version 1) or several packed
// cells of one column (version 2); both open into the same reader, one ColumnReader
// per column or per cell. Opening reads only structural bytes (header, directory,
// subsection headers and, when at hand, the codec metadata); centroids, codes, rerank
// rows and inline stable ids are read by the calls that need them, through the
// region's Source.
//
// A probe scores the 1-bit codes of the chosen clusters into a shortlist, fetches the
// survivors' rerank rows (coalesced) and reranks them exactly with the column's codec.
// Cluster numbers and local ids of a multi-cell region run across its cells in
// directory order (a cell's local id plus the document count of the cells before it).
//
// Readers are shared read-only (std::shared_ptr<const VectorReader>); the only mutable
// state is three once-filled caches: each column's parsed codec metadata and transposed
// 1-bit code cache, and the reader's inline stable-id buffer. Every call is blocking:
// a call that must fetch waits on the calling thread; CPU-heavy steps of large inputs
// run as one job on a CPU pool (runtime_bridge::run_on_pool).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory/connection_memory_budget.h"
#include "superfile/error/read_error.h"
#include "superfile/byte_source.h"
#include "superfile/vector/bit_codes.h"
#include "superfile/vector/distance.h"
#include "superfile/vector/local_row_range.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/rerank_codec.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/sign_bound.h"
#include "utils/bytes.h"
#include "utils/le_bytes.h"
#include "utils/result.h"
#include "utils/int128.h"

class Roaring;  // CRoaring's C++ bitmap

namespace korvel::runtime_bridge {
class CpuPool;
}
namespace korvel::superfile::error {
struct BuildError;
}

namespace korvel::superfile::vector {
struct MaterializedIvfRow;
struct CellCodeRows;
struct FlatIvfRows;
}

namespace korvel::superfile::vector::reader {

using lazy_source::Source;
using utils::Bytes;
using VecError = error::VectorError;
template <class T>
using VecResult = Result<T, VecError>;
using vector::LocalRowRange;

// A kernel's error as the reader reports it: the index is inconsistent.
VecError from_kernel(const vector::VectorError& e);

// (local id, distance) pairs, ascending by distance.
using Hits = std::vector<std::pair<uint32_t, float>>;

// One element of the JSON list under the footer key "krv.vec.columns".
struct VectorColumnConfig {
  std::string column;
  std::optional<uint32_t> field_id;
  uint64_t dim = 0;
  std::string metric;  // as declared; may name no metric
  uint64_t rot_seed = 0;
};
// Parses the JSON array; a missing required key or a repeated key is an error (its text).
Result<std::vector<VectorColumnConfig>, std::string> parse_vector_columns_json(std::string_view json);

// Codec metadata parsed after the open.
struct Sq8ParsedMeta {
  std::vector<float> scales, offsets;             // k·dim each (empty for sq16)
  std::shared_ptr<const std::vector<float>> norms;  // n_docs, or null
};

// Codec metadata as found at open: held, or located for a later fetch.
struct Sq8ColumnMeta {
  enum class Kind { Resident, Lazy };
  Kind kind = Kind::Resident;
  // Resident
  std::vector<float> scales, offsets;
  std::shared_ptr<const std::vector<float>> norms;
  // Lazy: absolute region offsets
  bool has_norms = false;
  uint64_t norms_at = 0, scales_at = 0, offsets_at = 0;
};

// Where a rerank finds per-document norms.
struct NormLookup {
  enum class Kind { Resident, Bytes, None };
  Kind kind = Kind::None;
  std::shared_ptr<const std::vector<float>> norms;  // Resident (may be null)
  utils::Bytes bytes;                               // Bytes: little-endian f32 per position
  // The norm of a position, when there is one.
  std::optional<float> at(uint32_t p) const {
    switch (kind) {
      case Kind::Resident:
        if (norms && p < norms->size()) return (*norms)[p];
        return std::nullopt;
      case Kind::Bytes:
        if (uint64_t(p) * 4 + 4 <= bytes.size()) return utils::le::load_f32(bytes.data() + uint64_t(p) * 4);
        return std::nullopt;
      case Kind::None: return std::nullopt;
    }
    return std::nullopt;
  }
};

// A column's cache of transposed 1-bit code blocks, keyed by cluster start. Entries
// are charged to the connection memory budget and never evicted.
class TransposedCodeCache {
 public:
  // The transposed buffer of a cluster, built on first use; none when the budget
  // refused (then or earlier).
  std::shared_ptr<const std::vector<uint8_t>> get_or_build(
      uint32_t key, std::span<const uint8_t> codes, uint64_t count, uint64_t code_bytes,
      const std::shared_ptr<memory::ConnectionMemoryBudget>& budget);
  bool refused() const { return refused_.load(); }
  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const std::vector<uint8_t>> buffer;
    std::shared_ptr<memory::Reservation> reservation;
  };
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Entry> map_;
  std::atomic<bool> refused_{false};
};

// One column (or one packed cell) of an opened region.
struct ColumnReader {
  std::string name;
  std::optional<uint32_t> field_id;
  uint64_t dim = 0;
  uint64_t rot_seed = 0;
  Metric metric = Metric::L2Sq;
  RerankCodec codec = RerankCodec::Fp32;
  uint32_t n_clusters = 0;
  uint32_t n_docs = 0;
  uint64_t subsection_start = 0, subsection_end = 0;  // region offsets
  // Subsection-relative offsets.
  uint64_t mean_off = 0, centroids_off = 0, cluster_idx_off = 0, codec_meta_off = 0, codec_meta_size = 0,
           per_cluster_blocks_off = 0;
  std::optional<uint64_t> inline_ids_off;
  std::shared_ptr<const RandomRotation> rotation;
  std::shared_ptr<const BitQuantizer> quantizer;
  std::optional<Sq8ColumnMeta> sq8_meta;
  std::shared_ptr<TransposedCodeCache> transposed;

  uint64_t code_bytes() const { return (dim + 7) / 8; }
  uint64_t rerank_row_bytes() const { return vector::rerank_row_bytes(codec, dim); }
  uint64_t stride() const { return code_bytes() + rerank_row_bytes() + 4; }
  // Region offset of the cluster index and its length.
  uint64_t cluster_index_start() const { return subsection_start + cluster_idx_off; }
  uint64_t cluster_index_len() const { return 8ull * n_clusters; }
  uint64_t blocks_start() const { return subsection_start + per_cluster_blocks_off; }

  // The parsed metadata slot: first store wins.
  std::shared_ptr<const Sq8ParsedMeta> parsed_meta() const;
  std::shared_ptr<const Sq8ParsedMeta> store_parsed_meta(std::shared_ptr<const Sq8ParsedMeta> m) const;
  // The centroids decoded and transposed for block scoring, filled by the first ranking
  // that needs them: first store wins.
  std::shared_ptr<const std::vector<float>> centroid_table() const;
  std::shared_ptr<const std::vector<float>> store_centroid_table(std::shared_ptr<const std::vector<float>> t) const;

 private:
  mutable std::mutex parsed_mu_;
  mutable std::shared_ptr<const Sq8ParsedMeta> parsed_;
  mutable std::shared_ptr<const std::vector<float>> centroid_table_;
};

// Shortlist over-fetch (rows reranked = k x this) when the caller gives none. The 1-bit
// codes are signs of the rotated row itself, so inside one cluster, where rows share most
// signs, they rank neighbours only coarsely: the exact rerank needs a wide shortlist.
inline constexpr uint64_t kDefaultRerankMult = 256;

// One query rotated by each (dimension, seed) it meets, shared by the probes of every
// superfile and cell of that query, so each rotation runs once per query. Thread-safe.
class RotatedQueries {
 public:
  // `query` rotated by `rotation`, computed on the first request for its (dim, seed).
  // The caller passes the same query every time.
  VResult<std::shared_ptr<const std::vector<float>>> get(const RandomRotation& rotation, std::span<const float> query);
  // The sign bound of the rotated query `rotated` (from get), made on the first request
  // for its (dim, seed); null when the query has no bound.
  std::shared_ptr<const SignBound> sign_bound(const RandomRotation& rotation, std::span<const float> query,
                                              std::span<const float> rotated);

 private:
  std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const std::vector<float>>> by_rotation_;
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const SignBound>> bounds_;
};

class KthBound;
class ScanFloor;

// How the code checks of a search's every-row reranks have fared, shared by its cells:
// rows near the query everywhere (no clusters to tell apart) are not worth checking.
class CutTally {
 public:
  // Whether further clusters should check their rows: until a few hundred rows are
  // checked, then while at least one in 32 of them is cut.
  bool wants() const {
    const uint64_t n = checked_.load(std::memory_order_relaxed);
    return n < 256 || 32 * cut_.load(std::memory_order_relaxed) >= n;
  }
  void add(uint64_t checked, uint64_t cut) {
    checked_.fetch_add(checked, std::memory_order_relaxed);
    cut_.fetch_add(cut, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> checked_{0}, cut_{0};
};

// The per-query context of a probe.
struct ProbeCtx {
  std::shared_ptr<const std::vector<float>> rotated;  // owns what `query` views
  std::span<const float> query;                      // rotated, dim values
  uint64_t k = 10;
  uint64_t rerank_mult = kDefaultRerankMult;
  std::shared_ptr<const ::Roaring> allow;
  std::shared_ptr<const ::Roaring> deny;
  runtime_bridge::CpuPool* pool = nullptr;  // null: the default pool
  std::shared_ptr<memory::ConnectionMemoryBudget> budget;
  // The lookup table of `query`, made once for every cell a search scans (null: the
  // scan makes its own).
  std::shared_ptr<const LutQuery> lut;
  // The unrotated query prepared for sq16 rows, made once for every cell a search
  // reranks (null, or made for another metric or length: the rerank makes its own).
  std::shared_ptr<const Sq16Kernel> sq16;
  // The bound on a row's alignment from its code, for the query's rotation (null: rows
  // are scored without it).
  std::shared_ptr<const SignBound> sign_bound;
  CutTally* cut_tally = nullptr;  // owned by the search; null: every cluster samples
  // The bound the cells of a multi-cell search share (null: none), and this cell's first
  // region-wide local id, which the bound's ids count in. Owned by the search.
  KthBound* kth = nullptr;
  uint32_t id_base = 0;
  // The estimate the scans of a search's cells share when only the search's best rows
  // over all its cells count (null: each cell keeps its own best). Owned by the search.
  ScanFloor* floor = nullptr;
  // False when this cell's scan runs beside the search's other cells: it then stays on
  // its thread instead of splitting over the pool, whose threads the cells already fill.
  bool split_scan = true;
  // One share of a cell whose every row is reranked in place: of its n chosen rows in
  // cluster order, [n * part / parts, n * (part + 1) / parts). A probe that takes another
  // path runs the whole cell as share 0 and leaves the other shares empty.
  uint32_t part = 0;
  uint32_t parts = 1;
};

// Work counters of a probe; additive across probes.
struct ProbeTally {
  uint64_t cells_scanned = 0;
  uint64_t candidates_scanned = 0;
  uint64_t planned_read_ranges = 0;
  uint64_t rows_reranked = 0;
  uint64_t rows_cut = 0;  // admitted rows a code bound showed could not answer, unscored
  uint64_t kernel_cpu_ns = 0;
  ProbeTally& operator+=(const ProbeTally& o);
  bool operator==(const ProbeTally&) const = default;
};

// One probed cluster.
struct BlockMeta {
  uint64_t cluster = 0;
  uint32_t start = 0;
  uint32_t count = 0;
};

// One row of a 1-bit shortlist.
struct ShortlistEntry {
  uint32_t local_id = 0;
  float estimate = 0;  // larger is closer
  uint32_t position = 0;
  uint32_t cluster = 0;
};

// A shortlisted row prepared for the rerank.
struct RerankCandidate {
  std::optional<size_t> range_index;
  size_t block_index = 0;
  size_t block_offset = 0;
  uint32_t local_id = 0;
  uint32_t position = 0;
  uint32_t cluster = 0;
};

// A shortlisted row carried from a cell scan to the selected rerank.
struct ScanCandidate {
  uint64_t cell = 0;       // index into columns
  uint32_t local_id = 0;   // file-local
  float estimate = 0;
  uint32_t position = 0;
  uint32_t cluster = 0;    // cell-local
};

// One touched cell of a multi-cell region.
struct CellClusters {
  uint64_t cell = 0;
  uint32_t doc_base = 0;
  std::vector<uint64_t> clusters;  // cell-local
};

// Views (read without waiting).
struct ClusterCentroidList {
  std::vector<float> centroids;
  std::vector<uint32_t> counts;
  uint32_t n_clusters = 0;
  uint32_t dim = 0;
};
struct CellClusterCentroids {
  std::vector<float> centroids;
  std::vector<uint32_t> counts;
  uint32_t n_clusters = 0;
  uint32_t dim = 0;
  std::optional<uint32_t> cell_id;
};
struct U128Hash {
  size_t operator()(UInt128 v) const { return std::hash<uint64_t>()(uint64_t(v) ^ (uint64_t(v >> 64) * 0x9E3779B97F4A7C15ull)); }
};
struct CellFineCalibrationView {
  std::optional<uint32_t> cell_id;
  utils::Bytes centroids;  // n_clusters·dim little-endian f32
  uint64_t dim = 0;
  uint64_t n_clusters = 0;
  std::unordered_map<UInt128, uint32_t, U128Hash> cluster_by_stable_id;
};

// ---------------------------------------------------------------- helpers

// The bytes [start, end) without waiting, or Malformed "vector {label} range {}..{} past blob".
VecResult<Bytes> fetch_sync(const Source& source, uint64_t start, uint64_t end, std::string_view label);
// floor(len/4) little-endian f32 values.
std::vector<float> parse_f32_le_vec(std::span<const uint8_t> bytes);
// (first position, count) of a cluster; the caller passes cluster < n_clusters and at
// least 8·(cluster+1) bytes.
std::pair<uint32_t, uint32_t> read_cluster_entry(std::span<const uint8_t> index_bytes, uint64_t cluster);
// Checks resident quantiser parameters (finite; the fixed ruler for sq8_fixed_residual).
VecResult<void> validate_quantizer_meta(RerankCodec codec, std::span<const float> scales,
                                        std::span<const float> offsets, std::string_view column);
// Codec metadata bytes fetched after the open, parsed and checked.
VecResult<Sq8ParsedMeta> parse_sq8_meta_bytes(std::span<const uint8_t> bytes, uint64_t dim, uint64_t n_clusters,
                                             uint64_t n_docs, bool has_norms, RerankCodec codec);
// Charges the bytes of the ranges that cannot be had without a fetch; none when nothing
// is charged.
VecResult<std::optional<memory::Reservation>> reserve_cold_fetch(
    const Source& source, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
    const std::shared_ptr<memory::ConnectionMemoryBudget>& budget);
// Both are function objects, so sorts and selections inline them.
namespace detail {
// Maps a float onto an integer key of the IEEE-754 total order.
inline int32_t total_key(float f) {
  int32_t i;
  __builtin_memcpy(&i, &f, 4);
  return i ^ int32_t(uint32_t(i >> 31) >> 1);
}
// NaN ranks after every number whatever its sign bit, so a stored -NaN can never come
// out as the best hit; numbers follow the IEEE total order (-0 before +0).
struct HitLess {
  bool operator()(const std::pair<uint32_t, float>& a, const std::pair<uint32_t, float>& b) const {
    const bool na = a.second != a.second, nb = b.second != b.second;
    if (na != nb) return nb;
    if (!na) {
      const int32_t ka = total_key(a.second), kb = total_key(b.second);
      if (ka != kb) return ka < kb;
    }
    return a.first < b.first;
  }
};
struct ShortlistBetter {
  bool operator()(const ShortlistEntry& a, const ShortlistEntry& b) const {
    const bool na = a.estimate != a.estimate, nb = b.estimate != b.estimate;
    if (na != nb) return nb;
    if (!na) {
      const int32_t ka = total_key(a.estimate), kb = total_key(b.estimate);
      if (ka != kb) return ka > kb;
    }
    return a.local_id < b.local_id;
  }
};
}  // namespace detail
// Orders hits: distance ascending in IEEE total order with every NaN last (whatever its
// sign), ties by smaller local id.
inline constexpr detail::HitLess hit_less{};
// Shortlist order: estimate descending in total order, NaN last, ties by smaller local id.
inline constexpr detail::ShortlistBetter shortlist_better{};

// The k-th best hit found so far by the cells of one search, shared by the cells (which
// may run at once): a row that does not beat it cannot be among the search's k best, so
// a cell drops it before keeping it. Keys order hits as hit_less does, by region-wide
// id; a NaN distance (ordered among NaNs by id) is never a bound.
class KthBound {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;
  // Every NaN keys after every number and before kNone.
  static uint64_t key(uint32_t id, float d) {
    if (d != d) return kNone - 1;
    return (uint64_t(uint32_t(detail::total_key(d)) ^ 0x80000000u) << 32) | id;
  }
  uint64_t get() const { return key_.load(std::memory_order_relaxed); }
  // `kth` is the key of the k-th best of k hits some cell holds.
  void offer(uint64_t kth) {
    if (kth >= kNone - 1) return;
    uint64_t seen = key_.load(std::memory_order_relaxed);
    while (kth < seen && !key_.compare_exchange_weak(seen, kth, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<uint64_t> key_{kNone};
};

// The `limit`-th best 1-bit estimate the cells of one scan have kept so far, shared by
// them (they may run at once): a row estimated below it cannot be among the scan's
// `limit` best, so a cell scanned later drops it instead of listing and cutting it.
// Ranks are estimate_rank's (smaller is better); ties with the floor stay listed.
class ScanFloor {
 public:
  explicit ScanFloor(uint64_t limit) : limit_(limit) {}
  // Rows ranked above this are out; UINT32_MAX until `limit` rows were kept.
  uint32_t rank() const { return rank_.load(std::memory_order_relaxed); }
  // Adds the rows one cell kept.
  void offer(std::span<const ShortlistEntry> kept);

 private:
  uint64_t limit_;
  std::mutex mu_;
  std::vector<uint32_t> best_;  // the best `limit_` ranks at the last cut, and those offered since
  std::atomic<uint32_t> rank_{UINT32_MAX};
};
// The shortlist order's estimate part as an integer, smaller first: the estimate
// descending in total order, every NaN last.
inline uint32_t estimate_rank(float estimate) {
  if (estimate != estimate) return UINT32_MAX;
  return ~(uint32_t(detail::total_key(estimate)) ^ 0x80000000u);
}

// ---------------------------------------------------------------- probe pieces

// Block metadata and code ranges of the chosen clusters (clusters past n_clusters and
// empty ones skipped), with the section's CPU time.
struct ChosenClusters {
  std::vector<BlockMeta> entries;
  std::vector<std::pair<uint64_t, uint64_t>> code_ranges;
  uint64_t cpu_ns = 0;
};
VecResult<ChosenClusters> chosen_cluster_meta(const ColumnReader& column, std::span<const uint8_t> cluster_index,
                                              std::span<const uint64_t> chosen);
// Keeps the entries (and blocks) whose cluster is in the set; no set keeps all.
void retain_scored_clusters(std::vector<BlockMeta>& entries, std::vector<Bytes>& blocks,
                            const std::optional<std::vector<uint64_t>>& scored);
// Keeps the best `limit` entries of `buf` under shortlist_better (in no set order); of
// entries equal under it, those first in `buf`.
void cut_shortlist(std::vector<ShortlistEntry>& buf, uint64_t limit);
// The 1-bit shortlist of at most `limit` rows, with its CPU time.
VecResult<std::pair<std::vector<ShortlistEntry>, uint64_t>> scan_shortlist(
    const std::vector<BlockMeta>& entries, const std::vector<Bytes>& blocks, uint64_t code_bytes, uint64_t limit,
    const ColumnReader& column, const ProbeCtx& ctx);
// Candidates (and survivor ranges when wanted) for a shortlist.
struct ShortlistBuild {
  std::vector<RerankCandidate> candidates;
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> survivor_ranges;
  uint64_t cpu_ns = 0;
};
VecResult<ShortlistBuild> build_shortlist(const std::vector<BlockMeta>& entries,
                                          const std::vector<ShortlistEntry>& shortlist, bool want_ranges,
                                          uint64_t code_bytes, const ColumnReader& column, uint64_t rerank_row_bytes);
// The coalescing plan of one probe wave (8 MiB gap and waste).
lazy_source::RangeCoalescePlan probe_wave_plan(const std::vector<std::pair<uint64_t, uint64_t>>& cluster_ranges,
                                               const std::vector<std::pair<uint64_t, uint64_t>>& extras);
// Survivor rows, one buffer per range, with the CPU time of planning and slicing.
Result<std::pair<std::vector<Bytes>, uint64_t>, lazy_source::LazyByteSourceError> get_survivor_ranges_coalesced(
    const Source& source, const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
// Exact rerank: at most k pairs sorted by hit order, and the CPU time.
VecResult<std::pair<Hits, uint64_t>> rerank_candidates_from_blocks(
    const std::optional<std::vector<Bytes>>& survivor_rows, const std::vector<Bytes>& blocks,
    const std::vector<RerankCandidate>& candidates, std::span<const float> query,
    const std::optional<Bytes>& meta_bytes, runtime_bridge::CpuPool* pool, uint64_t k, const Source& source,
    const ColumnReader& column, const Sq16Kernel* prepared = nullptr);

// One cell's share of a selected rerank (candidates of that cell only).
struct CellSelection {
  uint64_t cell = 0;
  std::span<const ScanCandidate> selected;
};
// The selected rerank of several sq16 cells in one pass: every row scored against one
// prepared query into one top k, the same hits as reranking cell by cell. None when the
// region is not held in memory or a cell is not sq16 for `kernel`.
VecResult<std::optional<std::pair<Hits, uint64_t>>> rerank_selected_sq16_resident(
    const std::vector<std::shared_ptr<const ColumnReader>>& columns, const Source& source,
    std::span<const CellSelection> cells, const Sq16Kernel& kernel, uint64_t k, runtime_bridge::CpuPool* pool,
    bool may_split = true);

// Exact SQ16 rerank of every admitted row of whole cluster blocks (codes, ids, rerank
// rows) in place, without a shortlist: the hits, the rows scored and the CPU time. The
// same hits as shortlisting every row and reranking the shortlist. With the context's
// sign bound (cosine rows), a row whose code shows it cannot beat the k-th best kept is
// dropped unscored, as its scored distance would have been dropped.
struct AllRowsRerank {
  Hits hits;
  uint64_t rows = 0;
  uint64_t rows_cut = 0;  // dropped before scoring: their codes show they cannot answer
  uint64_t cpu_ns = 0;
};
VecResult<AllRowsRerank> rerank_all_rows_sq16(const std::vector<BlockMeta>& entries, const std::vector<Bytes>& blocks,
                                              std::span<const float> query, const std::optional<Bytes>& meta_bytes,
                                              const ProbeCtx& ctx, const Source& source, const ColumnReader& column);

// ---------------------------------------------------------------- the reader

// A search of one logical column over chosen region-wide clusters. The spans and the
// column name must outlive the call.
struct ClusterSearch {
  std::string_view column;
  std::span<const float> query;      // unrotated, the column's dimension
  std::span<const uint32_t> chosen;  // region-wide cluster numbers to probe
  uint64_t k = 0;
  uint64_t rerank_mult = kDefaultRerankMult;     // shortlist size = k · rerank_mult
  std::shared_ptr<const ::Roaring> allow;        // file-local ids that may answer; none: all
  std::shared_ptr<const ::Roaring> deny;         // file-local ids that never answer
  runtime_bridge::CpuPool* pool = nullptr;       // where rerank work runs; none: the caller
  std::shared_ptr<memory::ConnectionMemoryBudget> budget;  // charged for cold fetches
  // The query's rotations shared with the other probes of the query; none: this search
  // rotates on its own.
  std::shared_ptr<RotatedQueries> rotated;
  // Gives a job to a helper thread that is already awake (none: the cells' helpers are
  // started on korvel-io). The job may start late or not at all: the scan waits only
  // for a helper that started before the caller ran out of cells.
  using HandOff = std::function<void(std::function<void()>)>;
  HandOff hand_off;
  // search_clusters_scan: the caller keeps only the k · rerank_mult best candidates of
  // all the cells together (a pooled probe), so a cell need not list a row that the
  // cells scanned before it already beat that many times.
  bool best_overall = false;
  // With best_overall: the floor of every probe whose candidates go to the same cut (a
  // table-wide pool of k · rerank_mult), used in place of a floor of this scan's own, so
  // that a superfile probed late lists only rows that can still make the pool's cut.
  std::shared_ptr<ScanFloor> shared_floor;
};

// The second half of a two-phase search: reranks candidates that scans of this region
// shortlisted and the caller selected. The column name and query must outlive the call.
struct SelectedRerank {
  std::string_view column;
  std::span<const float> query;             // unrotated, the column's dimension
  std::vector<ScanCandidate> selected;      // from search_clusters_scan of this reader
  uint64_t k = 0;
  runtime_bridge::CpuPool* pool = nullptr;  // where rerank work runs; none: the caller
  // Scores on the calling thread alone: the caller has shared the rows out itself, and a
  // hand-off to the pool would leave its own thread waiting.
  bool on_caller = false;
};

class VectorReader {
 public:
  // Eager open over bytes at hand (resident, or a lazy source that serves the
  // structural ranges synchronously). Never waits.
  static VecResult<std::shared_ptr<const VectorReader>> open_with_source(Source source, std::string_view columns_json,
                                                                         bool verify);
  // The version-2 branch; `header` is the 32 header bytes already fetched.
  static VecResult<std::shared_ptr<const VectorReader>> open_multi_cell_with_source(
      Source source, std::string_view columns_json, bool verify, std::span<const uint8_t> header);
  // Lazy open: fetches the structural ranges, then opens eagerly over them.
  static VecResult<std::shared_ptr<const VectorReader>> open_lazy(std::shared_ptr<const lazy_source::LazyByteSource> src,
                                                                  std::string_view columns_json, bool verify);

  // The column of a name; the flag is true when scope is set and the column has rows.
  VecResult<std::pair<const ColumnReader*, bool>> resolve_column(std::string_view name, std::span<const float> query,
                                                                 std::optional<uint64_t> scope) const;
  VecResult<const ColumnReader*> column_at(uint64_t index) const;
  // Region-wide cluster numbers to (cell, base, local clusters); numbers past the
  // region are dropped. Cells come out ascending.
  std::vector<CellClusters> resolve_cells_for_clusters(std::span<const uint32_t> clusters) const;
  std::vector<uint32_t> coalesce_flats_to_cell_spans(std::span<const uint32_t> clusters) const;

  // The `nprobe` region-wide cluster numbers whose centroids score best against the
  // (unrotated) query under the column's metric (dot product for cosine and negdot);
  // reads the centroids, waiting for them when a lazy source must fetch.
  VecResult<std::vector<uint32_t>> rank_clusters(std::string_view column, std::span<const float> query,
                                                 uint64_t nprobe) const;

  // One probe of one column or cell.
  VecResult<std::pair<Hits, ProbeTally>> probe_clusters(const ColumnReader& column,
                                                        std::span<const uint8_t> cluster_index,
                                                        std::span<const uint64_t> chosen, const ProbeCtx& ctx,
                                                        std::span<const float> query,
                                                        const std::optional<std::vector<uint64_t>>& scored) const;

  // A complete search of one logical column over the chosen region-wide clusters; hits
  // carry file-local ids.
  VecResult<std::pair<Hits, ProbeTally>> search_clusters(const ClusterSearch& search) const;
  VecResult<std::pair<Hits, ProbeTally>> search_clusters_multi_cell(const ClusterSearch& search) const;
  // First half of a two-phase search: shortlists per cell (hits for cells that had to
  // be probed whole).
  struct ScanResult {
    Hits hits;
    std::vector<ScanCandidate> candidates;
    ProbeTally tally;
  };
  // `scored`: the region-wide clusters whose rows may enter the shortlist (none: all).
  VecResult<ScanResult> search_clusters_scan(const ClusterSearch& search,
                                             const std::optional<std::vector<uint32_t>>& scored) const;
  // Second half: reranks the selected candidates cell by cell and merges them into one
  // top-k with the CPU time spent; an unknown column is UnknownColumn.
  VecResult<std::pair<Hits, uint64_t>> rerank_selected(const SelectedRerank& rerank) const;

  // Views (no I/O; none when the bytes are not at hand).
  std::optional<std::vector<float>> summary(std::string_view column) const;
  std::optional<ClusterCentroidList> cluster_centroids(std::string_view column) const;
  std::optional<std::vector<CellClusterCentroids>> cluster_centroids_by_cell(std::string_view column) const;
  std::optional<std::vector<CellFineCalibrationView>> cell_fine_calibration_views(std::string_view column) const;
  std::optional<std::vector<std::pair<uint32_t, std::vector<float>>>> resident_fine_cluster_vectors(
      std::string_view column) const;
  std::optional<std::shared_ptr<const ::Roaring>> cell_local_filter_bitmap(uint64_t cell, const ::Roaring* filter,
                                                                            uint32_t base) const;

  // Full-precision vectors of an fp32 column in local id order (may wait for I/O).
  VecResult<std::vector<std::vector<float>>> get_vectors_for_merge(std::string_view column) const;

  // Materialised rows of a column or cell (sync: bytes at hand only). `rows` keeps only
  // the rows whose column- or cell-local id it holds; the others are never decoded.
  Result<std::vector<MaterializedIvfRow>, error::BuildError> parse_materialized_index_rows(
      const ColumnReader& column, std::span<const uint8_t> subsection, std::span<const float> scales,
      std::span<const float> offsets, LocalRowRange rows = {}) const;
  Result<std::vector<MaterializedIvfRow>, error::BuildError> materialized_cell_rows_at(uint64_t index) const;
  std::optional<std::vector<MaterializedIvfRow>> fetch_materialized_cell_rows_at(uint64_t index,
                                                                                 LocalRowRange rows = {}) const;
  // The rows of column or cell `index` flat, ids and rerank bytes only (may wait for I/O).
  std::optional<CellCodeRows> fetch_cell_code_rows_at(uint64_t index) const;
  // Per cell (a single-subsection region counts as one). `rows` is a range of file-local
  // ids (a cell's base plus its local id); returned rows keep their cell-local ids, and
  // a cell holding none of the range is left out.
  std::optional<std::vector<std::pair<uint32_t, std::vector<MaterializedIvfRow>>>> fetch_materialized_cells_rows(
      const std::optional<std::vector<uint32_t>>& cells, LocalRowRange rows = {}) const;
  // The same rows per cell held flat, without squared norms (may wait for I/O).
  std::optional<std::vector<std::pair<uint32_t, FlatIvfRows>>> fetch_flat_cells_rows(LocalRowRange rows = {}) const;
  std::optional<std::vector<MaterializedIvfRow>> fetch_materialized_index_rows(std::string_view column) const;
  std::optional<std::vector<MaterializedIvfRow>> fetch_materialized_index_rows_excluding(
      std::string_view column, const std::optional<std::vector<uint32_t>>& excluded) const;

  // Inline stable ids of local ids (sync: bytes at hand only).
  std::optional<std::vector<UInt128>> inline_stable_ids_for_locals(std::span<const uint32_t> locals) const;
  VecResult<std::optional<std::vector<UInt128>>> fetch_inline_stable_ids_for_locals(std::span<const uint32_t> locals) const;

  // Fields (read-only after the open).
  const std::vector<std::shared_ptr<const ColumnReader>>& columns() const { return columns_; }
  const std::vector<uint32_t>& cell_ids() const { return cell_ids_; }
  const std::vector<uint32_t>& cell_first_cluster() const { return cell_first_cluster_; }
  const std::unordered_map<std::string, uint32_t>& column_index() const { return column_index_; }
  const Source& source() const { return source_; }
  uint64_t n_docs() const { return n_docs_; }
  bool is_multi_cell() const { return !cell_ids_.empty() || !cell_first_cluster_.empty(); }
  // The distinct rerank codecs of the columns named `name`, in column order (empty when
  // none is). Summarised on first use: a multi-cell region holds a column reader per
  // cell, and every query checks the codecs of every superfile it opens.
  const std::vector<RerankCodec>& codecs_of(std::string_view name) const;
  // The inline stable-id region the last cold probe fetched, when that probe was of
  // `column` (a column or packed cell of this reader); none otherwise.
  std::optional<Bytes> inline_id_cache(const ColumnReader& column) const;
  // Reads the cluster indexes and then the chosen clusters' rows of the cells a search
  // is about to scan or probe, side by side, when some of them are not at hand.
  void fetch_cells_together(std::span<const CellClusters* const> cells) const;

 private:
  friend struct VectorReaderBuild;
  VecResult<std::pair<Hits, ProbeTally>> probe_cell(uint64_t cell, uint32_t base, const std::vector<uint64_t>& clusters,
                                                    const ProbeCtx& ctx, std::span<const float> query,
                                                    const std::optional<std::vector<uint64_t>>& scored) const;
  VecResult<Bytes> read_cluster_index(const ColumnReader& c) const;
  // Prefetches the index entries of the jobs' chosen clusters that are at hand.
  template <class Jobs>
  void prefetch_cluster_entries(const Jobs& jobs) const;
  // The cells' probes, results[i] for cell i, on the caller and the helper `hand_off`
  // starts, large resident cells whose every row is reranked in shares.
  VecResult<void> probe_cells_handed(size_t n_cells, const std::function<const CellClusters&(size_t)>& cell_of,
                                     const std::function<const ProbeCtx&(size_t)>& ctx_of,
                                     const ClusterSearch::HandOff& hand_off, std::span<const float> query,
                                     std::vector<std::pair<Hits, ProbeTally>>& results) const;
  std::vector<uint32_t> cell_bases() const;

  std::vector<std::shared_ptr<const ColumnReader>> columns_;
  std::vector<uint32_t> cell_ids_;
  std::vector<uint32_t> cell_first_cluster_;
  std::unordered_map<std::string, uint32_t> column_index_;
  Source source_ = Source::resident(Bytes());
  uint64_t n_docs_ = 0;
  // The cached region is tagged with the column (or cell) it belongs to: a lookup of
  // another column must not read these bytes as its own ids.
  struct InlineIdCache {
    const ColumnReader* column = nullptr;
    Bytes bytes;
  };
  mutable std::mutex inline_mu_;
  mutable std::optional<InlineIdCache> inline_id_cache_;
  mutable std::once_flag codecs_once_;
  mutable std::vector<std::pair<std::string, std::vector<RerankCodec>>> codecs_;
};

}  // namespace korvel::superfile::vector::reader
