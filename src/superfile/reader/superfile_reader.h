// SuperfileReader: one open superfile, through which rows, stable ids and the full-text
// index of a single superfile are read.
//
// Two constructors: `open_with` takes the whole file's bytes (a buffer or a memory map)
// and checks every footer key and region against them; `open_lazy_with` takes a
// range-readable byte source and reads only the footer and the region headers it needs,
// everything else (Parquet pages, dictionaries, postings) being fetched by the calls
// that need it. A lazily opened reader refuses row reads until `install_resident_parquet`
// gives it the whole file.
//
// Readers are shared by reference count (std::shared_ptr<const SuperfileReader>) and
// need no lock: after opening they change only in the once-filled page-index cell and
// the one-entry memo of a full-text reader with overridden BM25 parameters. All reads
// are blocking calls (storage reads block the calling thread); run them on the I/O
// runtime or a reader pool job. Arrow and Parquet types stay behind forward
// declarations.
#pragma once
#include <arrow/type_fwd.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "superfile/builder/options.h"
#include "superfile/error/read_error.h"
#include "superfile/byte_source.h"
#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/int128.h"

namespace parquet {
class FileMetaData;
class OffsetIndex;
class ColumnIndex;
}  // namespace parquet
class Roaring;  // CRoaring's C++ bitmap (global namespace in the packaged release)
namespace korvel::superfile::fts::reader {
class FtsReader;
class FetchedTermMemo;
struct PreparedClauses;
struct OrCursorSet;
}  // namespace korvel::superfile::fts::reader
namespace korvel::superfile::fts::query {
struct Phrase;
}
namespace korvel::superfile::vector::reader {
class VectorReader;
struct ScanCandidate;
struct ClusterSearch;
struct SelectedRerank;
}  // namespace korvel::superfile::vector::reader
namespace korvel::runtime_bridge {
class CpuPool;
}
namespace korvel::memory {
class ConnectionMemoryBudget;
}

namespace korvel::superfile::reader {

using error::ReadError;
using lazy_source::LazyByteSource;
using utils::Bytes;
using VectorLayout = builder::VectorLayout;

// The footer key/value map.
using KvMap = std::map<std::string, std::string>;

// A row's position in the superfile's Parquet body (the local doc id).
using RowId = uint32_t;
// A stable row id.

// A set of deleted local doc ids (a tombstone sidecar's bitmap).
using TombstoneSet = ::Roaring;

// Parquet file metadata together with the page index of every column chunk. A chunk
// without a page index has null entries.
struct ParquetMetadataWithPageIndex {
  std::shared_ptr<parquet::FileMetaData> metadata;
  // [row group][leaf column]
  std::vector<std::vector<std::shared_ptr<parquet::OffsetIndex>>> offset_index;
  std::vector<std::vector<std::shared_ptr<parquet::ColumnIndex>>> column_index;
};

// What a Parquet read of the resident bytes needs: the decoded metadata (and the page
// index when it was asked for).
struct ArrowReaderMetadata {
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::shared_ptr<const ParquetMetadataWithPageIndex> page_index;  // null unless loaded
};

// One run of a row selection.
struct RowSelector {
  uint64_t count = 0;
  bool skip = false;
  bool operator==(const RowSelector&) const = default;
};
using RowSelection = std::vector<RowSelector>;

// Adds a run, merging it into the last run of the same kind; zero runs are dropped.
void push_run(RowSelection& sel, uint64_t count, bool skip);

// The ids sorted ascending without repeats, and the selection reading exactly those rows.
std::pair<std::vector<RowId>, RowSelection> row_selection_for_ids(std::span<const RowId> ids);
// For each requested id, its position in `sorted` (which holds every requested id).
std::shared_ptr<arrow::UInt32Array> rank_back_indices(std::span<const RowId> requested,
                                                      std::span<const RowId> sorted);

// What one full-text call read and ran; the caller adds each to the same-named counter
// of its operation statistics.
struct FtsCallStats {
  uint64_t fts_postings_bytes = 0;   // postings (and positions) bytes the cursors hold
  uint64_t planned_read_ranges = 0;  // byte-range reads planned
  uint64_t kernel_cpu_ns = 0;        // thread CPU time in the kernel (0 when untimed)
  bool operator==(const FtsCallStats&) const = default;
};

// BM25 hits as local rows, best first.
using RowHits = std::vector<std::pair<RowId, float>>;

// A whole per-superfile vector top-k. The column name and query must outlive the call.
struct VectorSearch {
  std::string_view column;
  std::span<const float> query;            // unrotated, the column's dimension
  uint64_t k = 0;
  uint64_t nprobe = 0;                     // clusters probed, nearest centroids first
  uint64_t rerank_mult = 0;                // shortlist size = k · rerank_mult
  std::shared_ptr<const ::Roaring> deny;   // deleted rows; none: all may answer
  runtime_bridge::CpuPool* pool = nullptr;  // where large scans and reranks split; none: the default pool
};
// (k1, b) replacing the columns' own BM25 parameters.
using Bm25Override = std::optional<std::pair<float, float>>;

// ---------------------------------------------------------------- module helpers

// True for no keys; else false for an empty map; else whether every key is present.
bool all_present(const KvMap& kv, std::initializer_list<std::string_view> keys);
// Whether at least one key is present.
bool any_present(const KvMap& kv, std::initializer_list<std::string_view> keys);
// The bytes [offset, offset + length) sharing `bytes`; MalformedKv "{region} blob
// offset+len out of range" when the (saturating) end is past the buffer.
Result<Bytes, ReadError> slice_or_err(const Bytes& bytes, uint64_t offset, uint64_t length, std::string_view region);
// An unsigned decimal ("+" allowed, nothing else): MissingKv when absent, MalformedKv
// "{key} not a u64" otherwise.
Result<uint64_t, ReadError> parse_u64(const KvMap& kv, std::string_view key);
// "cell_posting" and "multi_cell_ivf" exactly; anything else (or nothing) is Ivf.
VectorLayout vector_layout_from_kv(const KvMap& kv);

// ---------------------------------------------------------------- the reader

class SuperfileReader {
 public:
  // Opens a superfile held whole in memory; `verify_crc` turns on the region checksums.
  static Result<std::shared_ptr<SuperfileReader>, ReadError> open_with(Bytes bytes, bool verify_crc);
  // Opens a superfile through a range-readable source: the footer (one read of the last
  // 64 KiB for most files) and the full-text header and directory (two small reads).
  static Result<std::shared_ptr<SuperfileReader>, ReadError> open_lazy_with(
      std::shared_ptr<const LazyByteSource> source);

  SuperfileReader(const SuperfileReader&) = delete;
  SuperfileReader& operator=(const SuperfileReader&) = delete;
  ~SuperfileReader();

  // The superfile as a byte source: the lazy source when there is one, else the
  // resident bytes.
  std::shared_ptr<const LazyByteSource> byte_source() const;
  // The name this superfile stores a table field under: the first full-text column with
  // that field id, else the first vector column with it, else the given name.
  std::string column_alias(std::optional<uint32_t> field_id, std::string_view name) const;
  // Gives the reader the whole file's bytes (the caller holds the only handle). Loads the
  // Parquet metadata with its page index; fills the page-index cell if still empty.
  Result<void, ReadError> install_resident_parquet(Bytes bytes);
  // The Parquet metadata with the page index, loaded once per reader (through the byte
  // source for a lazy reader); a failed load leaves the cell empty for a retry.
  Result<std::shared_ptr<const ParquetMetadataWithPageIndex>, ReadError> parquet_metadata_with_page_index() const;

  // Every column and every row not in `tombstones`, in file order, as one batch.
  Result<std::shared_ptr<arrow::RecordBatch>, ReadError> get_record_batch(
      const std::shared_ptr<const TombstoneSet>& tombstones) const;
  // The rows at `ids` (any order, repeats allowed), in that order, with the columns of
  // `projection` in that order.
  Result<std::shared_ptr<arrow::RecordBatch>, ReadError> take_by_local_doc_ids(
      std::span<const RowId> ids, const std::vector<std::string>& projection) const;
  // The stable ids of `ids` (checked against n_docs), in that order, from the stable-id
  // region: the resident one, or for a lazy reader the region read in one range request.
  // None when the footer locates no region or the lazy read fails (the caller's other
  // path then reads the ids and reports a failure).
  Result<std::optional<std::vector<StableId>>, ReadError> stable_ids_at(std::span<const RowId> ids) const;
  // Whether the rows hold ascending stable ids, so row order is stable-id order. Worked
  // out once from the stable-id region when its bytes can be had without waiting; false
  // while they cannot, without a region, or while another thread works it out.
  bool rows_in_id_order() const;
  // The id column for `ids` (checked against n_docs) from the stable-id region.
  Result<std::shared_ptr<arrow::Array>, ReadError> id_array_from_sidecar(
      const Bytes& bytes, std::pair<uint64_t, uint64_t> region, std::span<const RowId> ids) const;
  // Which rows hold the given stable ids (ascending signed order, no repeats): one
  // (id, row) per id found, in input order; the first row in file order wins.
  Result<std::vector<std::pair<StableId, RowId>>, ReadError> id_lookup_many(std::span<const StableId> ids) const;

  // Fields (read-only after opening).
  const std::optional<Bytes>& resident() const { return resident_; }
  const std::shared_ptr<parquet::FileMetaData>& metadata() const { return metadata_; }
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
  const std::string& id_column() const { return id_column_; }
  uint64_t n_docs() const { return n_docs_; }
  // The full-text region's reader, or null when the superfile has none.
  const std::shared_ptr<const fts::reader::FtsReader>& fts() const { return fts_; }
  // Where the vector region lies (validated against the file), when it has one that is
  // not in the cell-posting layout.
  const std::optional<std::pair<uint64_t, uint64_t>>& vector_region() const { return vector_region_; }
  const std::optional<std::pair<uint64_t, uint64_t>>& id_sidecar_range() const { return id_sidecar_range_; }
  bool ids_packed() const { return ids_packed_; }
  // The vector region's reader, or null without one (or in the cell-posting layout).
  const std::shared_ptr<const vector::reader::VectorReader>& vector_reader() const { return vector_; }
  bool is_lazy() const { return lazy_ != nullptr; }

  // ---- full-text entry points. None reads deleted rows: callers subtract them (the
  // unranked calls) or pass them as the deny set of the prepared clauses (ranked search).
  // Without a full-text region every call fails with MissingKv "krv.fts.offset"; an
  // unknown column with FtsError::UnknownColumn, before any read.

  // The rows matching all (match_any false) or any of the term and phrase atoms,
  // ascending.
  Result<std::pair<std::vector<RowId>, FtsCallStats>, ReadError> atoms_match_ids(
      std::string_view column, const std::vector<std::string>& terms, const std::vector<fts::query::Phrase>& phrases,
      bool match_any) const;
  // How many rows match the atoms and none of the excluded atoms.
  Result<std::pair<uint64_t, FtsCallStats>, ReadError> atoms_match_count(
      std::string_view column, const std::vector<std::string>& terms, const std::vector<fts::query::Phrase>& phrases,
      const std::vector<std::string>& excluded_terms, const std::vector<fts::query::Phrase>& excluded_phrases,
      bool match_any) const;
  // The rows holding all or any of the words, reusing postings of `memo` (may be null);
  // a memo that covers every word reads nothing.
  Result<std::pair<std::vector<RowId>, FtsCallStats>, ReadError> token_match_prefetched(
      std::string_view column, const std::vector<std::string>& terms, const fts::reader::FetchedTermMemo* memo,
      bool match_any) const;
  // Runs clauses prepared on fts_scored(bm25) (deny set included); hits as rows in the
  // kernel's order.
  Result<RowHits, ReadError> run_prepared(fts::reader::PreparedClauses prepared, Bm25Override bm25) const;
  // An OR query over region documents [lo, hi) with cursors built beforehand; rows in
  // `deny` (may be null) never take a place. `shared_kth` (may be null): the bits of the
  // query-wide k-th score, read and raised while the range runs.
  Result<RowHits, ReadError> bm25_search_or_range_prebuilt(const fts::reader::OrCursorSet& set, uint64_t k,
                                                           uint32_t lo, uint32_t hi, float floor,
                                                           Bm25Override bm25,
                                                           std::shared_ptr<const ::Roaring> deny = nullptr,
                                                           std::atomic<uint32_t>* shared_kth = nullptr,
                                                           bool keep_ties = false) const;
  // The document frequency of each term in this superfile (deleted rows included).
  Result<std::pair<std::vector<uint64_t>, FtsCallStats>, ReadError> term_dfs(std::string_view column,
                                                                              const std::vector<std::string>& terms) const;

  // ---- vector entry points. Without a vector reader every call fails with MissingKv
  // "krv.vec.offset"; vector failures come back as ReadError::Vector.

  // Reranks shortlisted candidates of a column exactly; at most k (row, distance) pairs,
  // ascending, and the CPU nanoseconds spent. k = 0 or no candidates answer empty.
  Result<std::pair<RowHits, uint64_t>, ReadError> vector_rerank_selected(
      const vector::reader::SelectedRerank& rerank) const;
  // Searches the chosen clusters (region-wide numbers) of a column; deleted or filtered
  // rows go in as allow/deny sets of local rows.
  Result<RowHits, ReadError> vector_search_clusters_filtered(const vector::reader::ClusterSearch& search) const;
  // A whole per-superfile top-k: the `nprobe` clusters whose centroids lie nearest the
  // query, then the probe.
  Result<RowHits, ReadError> vector_search(const VectorSearch& search) const;

  // A full-text reader scoring with (k1, b) when given, else the reader's own; the copy
  // for the last override is remembered, unless `remember` is false (the plain path
  // of diagnostics.disable_fast_paths), which neither reads nor replaces the kept copy.
  // MissingKv "krv.fts.offset" without a region.
  Result<std::shared_ptr<const fts::reader::FtsReader>, ReadError> fts_scored(
      std::optional<std::pair<float, float>> bm25, bool remember = true) const;

 private:
  SuperfileReader();
  Result<std::shared_ptr<const ParquetMetadataWithPageIndex>, ReadError> load_page_index_now() const;

  std::optional<Bytes> resident_;
  std::shared_ptr<const ArrowReaderMetadata> arrow_metadata_;
  std::shared_ptr<parquet::FileMetaData> metadata_;
  mutable std::mutex page_index_mu_;  // one initialiser at a time
  mutable std::shared_ptr<const ParquetMetadataWithPageIndex> metadata_with_page_index_;
  std::shared_ptr<const LazyByteSource> lazy_;
  std::shared_ptr<arrow::Schema> schema_;
  std::string id_column_;
  uint64_t n_docs_ = 0;
  std::shared_ptr<const fts::reader::FtsReader> fts_;
  struct ScoredMemo {
    float k1 = 0, b = 0;
    std::shared_ptr<const fts::reader::FtsReader> reader;
  };
  mutable std::shared_mutex scored_mu_;
  mutable std::optional<ScoredMemo> scored_fts_memo_;
  std::optional<std::pair<uint64_t, uint64_t>> vector_region_;
  std::optional<std::pair<uint64_t, uint64_t>> id_sidecar_range_;
  bool ids_packed_ = false;
  mutable std::mutex id_order_mu_;            // one thread works the order out
  mutable std::atomic<uint8_t> id_order_{0};  // 0 not known yet, 1 ascending, 2 not
  std::shared_ptr<const vector::reader::VectorReader> vector_;

  friend struct ReaderAccess;
};

}  // namespace korvel::superfile::reader
