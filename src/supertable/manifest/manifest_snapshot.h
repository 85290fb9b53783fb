// ManifestSnapshot: the immutable, shared view of one committed (or about to be
// committed) table state: the decoded manifest list document, the flat list of
// superfile entries, and one part cell per manifest part. A snapshot never changes
// once built, except that its part cells are filled at most once, on first use, from
// many threads. A change of state is a new snapshot (update_skipping_listed_check, the
// with_* copies), published by write() with a conditional put of the commit pointer.
//
// Storage calls are ordinary blocking calls; every operation may run on any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "supertable/table_error.h"
#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/manifest_load_error.h"
#include "supertable/manifest/manifest_part_loader.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/options.h"
#include "utils/bytes.h"

namespace korvel::supertable::tombstones {
struct TombstoneSeqView;
}
namespace korvel::superfile::fts::tokenize {
class Tokenizer;
}

namespace korvel::supertable::manifest {

using EntryPtr = std::shared_ptr<const SuperfileEntry>;
using EntryList = std::vector<EntryPtr>;
using PartPtr = std::shared_ptr<const ManifestPart>;
using OptionsPtr = std::shared_ptr<const options::SupertableOptions>;

// Parts fetched at once during an eager load.
inline constexpr size_t kManifestPartFetchConcurrency = 32;

// A part slot filled at most once. One caller at a time tries to fill it (the gate);
// a failed attempt leaves it empty and lets the next waiter try.
class PartCell {
 public:
  PartCell() = default;
  explicit PartCell(PartPtr filled) : part_(std::move(filled)) {}
  PartCell(const PartCell&) = delete;
  PartCell& operator=(const PartCell&) = delete;

  // The part, or null while unfilled.
  PartPtr get() const { return part_.load(); }
  // The part, loading it with `load` under the gate when unfilled.
  template <class F>
  Result<PartPtr, ManifestLoadError> get_or_load(F&& load) {
    if (auto p = part_.load()) return p;
    std::lock_guard gate(gate_);
    if (auto p = part_.load()) return p;
    auto r = load();
    if (!r) return r;
    part_.store(*r);
    return r;
  }

 private:
  std::mutex gate_;
  std::atomic<PartPtr> part_;
};
using CellPtr = std::shared_ptr<PartCell>;

// Part id -> cell; cells are shared by identity between snapshots.
class PartMap {
 public:
  PartMap() = default;
  explicit PartMap(std::map<PartId, CellPtr> cells) : cells_(std::move(cells)) {}
  // The cell for `id`, inserting an unfilled one when absent.
  CellPtr cell(const PartId& id);
  // The cell for `id`, or null.
  CellPtr find(const PartId& id) const;
  std::map<PartId, CellPtr> cells() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<PartId, CellPtr> cells_;
};

// The flat superfile list of a snapshot with its id counters.
struct SuperfileList {
  OptionsPtr options;
  EntryList superfiles;  // may be incomplete while parts load lazily
  std::optional<std::string> vector_index_storage_prefix;
  uint64_t manifest_id = 0;             // the list this snapshot was loaded from / will be written as
  uint64_t next_manifest_id_floor = 0;  // lower bound for the next list id
};

// One rebuilt part ready for upload.
struct EncodedPart {
  PartPtr part;
  std::string bytes;                        // full form
  std::optional<std::string> routing_bytes; // routing form
};

// The error of an update: the table-level error, with the load error it came from.
class UserCentroidCache;
// The full parts' centroid blocks for deferred rescores, shared by a snapshot and the
// snapshots derived from it: one loads under the gate, the others wait for its result.
struct UserCentroidSlot {
  std::mutex gate;
  std::shared_ptr<const UserCentroidCache> cache;
};

class ManifestSnapshot;
using SnapshotPtr = std::shared_ptr<const ManifestSnapshot>;

class ManifestSnapshot {
 public:
  // ---- load (read_pointer + load_with_pointer) ----
  static Result<SnapshotPtr, ManifestLoadError> load(std::shared_ptr<storage::StorageProvider> storage,
                                                     const SnapshotPtr& current, OptionsPtr options);
  static Result<SnapshotPtr, ManifestLoadError> load_with_pointer(const PointerFile& pointer,
                                                                  std::shared_ptr<storage::StorageProvider> storage,
                                                                  const SnapshotPtr& current, OptionsPtr options);
  // The same over the list's bytes, read already by the caller; checked against the
  // pointer's digest like a fetched list. A `preview` of the same pointer (load_list_only)
  // gives its decoded list and part loader over, so what was read through that loader
  // (a term-index root, its slices) serves this snapshot too. `state_bytes`: the bytes
  // of the vector-state object the list names, read already by the caller (checked
  // against its digest as fetched ones are); none: the load reads it.
  static Result<SnapshotPtr, ManifestLoadError> load_with_list_bytes(const PointerFile& pointer, const Bytes& list_bytes,
                                                                     std::shared_ptr<storage::StorageProvider> storage,
                                                                     const SnapshotPtr& current, OptionsPtr options,
                                                                     const SnapshotPtr& preview = nullptr,
                                                                     const Bytes* state_bytes = nullptr);
  // The list alone, for reads that may start before the parts are in: the decoded list
  // (checked as a load checks it) and its part loader, no part and an empty superfile
  // list. Never installed in a handle: only a term-index lookup or a load reads it.
  static Result<SnapshotPtr, ManifestLoadError> load_list_only(const PointerFile& pointer, const Bytes& list_bytes,
                                                               std::shared_ptr<storage::StorageProvider> storage,
                                                               OptionsPtr options);
  // The same over a list decoded already (decode_list, or list_from_dto with the decode
  // inputs `options` give: see same_list_decode), whose bytes matched the pointer's digest;
  // the options' hash is checked here.
  static Result<SnapshotPtr, ManifestLoadError> load_list_only(const PointerFile& pointer,
                                                               std::shared_ptr<const list::Manifest> decoded,
                                                               std::shared_ptr<storage::StorageProvider> storage,
                                                               OptionsPtr options);
  // The list's bytes checked against the pointer's digest and decoded with what `options`
  // give the decode (not checked against their hash: load_list_only does that).
  static Result<std::shared_ptr<const list::Manifest>, ManifestLoadError> decode_list(
      const PointerFile& pointer, const Bytes& list_bytes, const options::SupertableOptions& options);
  // Whether a list decodes the same under either options: the id column, the names and
  // ids of the live fields (by which columns written before field ids resolve) and the
  // fine-probe floor are all a decode reads of them.
  static bool same_list_decode(const options::SupertableOptions& a, const options::SupertableOptions& b);

  // ---- empty snapshots ----
  static ManifestSnapshot empty_with_vector_index_prefix(OptionsPtr options, std::optional<std::string> prefix);
  static ManifestSnapshot materialized_empty_with_vector_index_prefix(OptionsPtr options,
                                                                       std::optional<std::string> prefix);

  // ---- fields ----
  const SuperfileList& superfile_list() const { return list_; }
  const std::shared_ptr<const list::Manifest>& manifest() const { return manifest_; }
  const std::shared_ptr<PartMap>& parts() const { return parts_; }
  const std::shared_ptr<const ManifestPartLoader>& part_loader() const { return loader_; }
  // The snapshot's version: its manifest id.
  uint64_t version() const { return list_.manifest_id; }
  // max(manifest_id + 1, next_manifest_id_floor).
  uint64_t next_manifest_id() const;

  // ---- parts ----
  Result<PartPtr, ManifestLoadError> get_part_by_id(const PartId& id) const;
  // Every superfile of the snapshot (loading parts when the flat list is incomplete).
  Result<EntryList, ManifestLoadError> get_all_superfiles_loaded() const;
  // The entry of one superfile, loading parts one by one until found.
  Result<EntryPtr, ManifestLoadError> lookup_superfile_entry(const SuperfileId& id) const;
  // The flat list when it is known to hold every superfile, else none.
  const EntryList* complete_flat_superfiles() const;
  // The table's term index; none without a list, a term-index reference or a loader, and
  // none (after a warning) when the root cannot be loaded: callers route by summaries.
  std::shared_ptr<term_index::TermIndex> term_index() const;
  // Whether term_index() would read its root from storage (or the disk cache).
  bool term_index_unloaded() const;
  // Loads every part in full form (not through the cells).
  Result<std::vector<PartPtr>, ManifestLoadError> load_all_parts_full() const;
  // The fp32 centroid blocks of the full parts, loaded once per manifest id into the
  // slot this snapshot shares; null where the full parts hold no more than the snapshot
  // (no list document, vector-cell partitioning, no loader, no parts). A failed load
  // leaves the slot as it was.
  Result<std::shared_ptr<const UserCentroidCache>, ManifestLoadError> user_centroids_for_rescore() const;

  // ---- views (never touch storage, never load a part) ----
  // The schema in force: the list document's, else the snapshot's own, else the options'.
  std::shared_ptr<const schema::TableSchema> table_schema() const;
  // One per full-text field of the schema in force, in field order.
  std::vector<superfile::builder::FtsConfig> fts_configs() const;
  // One per vector field of a fixed-size-list type, in field order; no centroid table.
  std::vector<superfile::builder::VectorConfig> vector_configs() const;
  std::shared_ptr<arrow::Schema> scalar_schema() const;
  std::shared_ptr<arrow::Schema> stored_schema() const;
  // The options of a superfile build for this table.
  superfile::builder::BuilderOptions builder_options() const;
  // 0 for the id column; else the id of the first field with exactly that name.
  std::optional<uint32_t> field_id(std::string_view column) const;
  // The analyzer of a full-text column; none for other columns and unknown names.
  std::shared_ptr<const superfile::fts::tokenize::Tokenizer> try_fts_tokenizer_for(std::string_view column) const;
  // Table-wide length statistics per full-text column name over the flat list, leaving
  // out `excluded`; a column some kept summary has no totals for is left out.
  std::map<std::string, superfile::builder::ColumnLengthStats> fts_corpus_stats(
      const std::set<SuperfileId>& excluded) const;
  // Length statistics of one column over the flat list; none when the column does not
  // resolve or a summary of it carries no totals.
  std::optional<superfile::builder::ColumnLengthStats> fts_length_stats(std::string_view column) const;
  list::PartitionStrategy get_partition_strategy() const;
  list::DrainedVersionRanges get_drained_ranges() const;
  std::optional<list::GlobalVectorIndex> get_global_vector_index() const;
  // The snapshot's own records, uncopied (none when absent, or for the strategy when it
  // is the options' default): lazily built caches on their centroid sets, such as the
  // transposed table a query ranks with, then outlive the query.
  const list::PartitionStrategy* stored_partition_strategy() const;
  const list::GlobalVectorIndex* global_vector_index_ref() const;
  // The tombstone sequence numbers of this snapshot for the sidecar cache.
  std::shared_ptr<const tombstones::TombstoneSeqView> tombstone_seq_view() const;

  // ---- update ----
  // The first listed superfile (over every superfile, loading parts if needed) whose
  // id is that of one of `entries`.
  Result<std::optional<SuperfileId>, ManifestLoadError> first_listed(const EntryList& entries) const;
  Result<std::pair<ManifestSnapshot, std::vector<EncodedPart>>, error::ManifestError> update(const EntryList& added,
                                                                                     const EntryList& removed) const;
  Result<std::pair<ManifestSnapshot, std::vector<EncodedPart>>, error::ManifestError> update_skipping_listed_check(
      const EntryList& added, const EntryList& removed, bool keep_birth_versions) const;

  // ---- copy-on-write ----
  ManifestSnapshot with_schema(std::shared_ptr<const schema::TableSchema> schema) const;
  ManifestSnapshot with_appended(const EntryList& entries) const;
  // `root_bytes`: the root's bytes, for the list's copy of it; without them the copy held
  // for the same root stays and any other goes.
  using RootBytes = std::shared_ptr<const std::vector<uint8_t>>;
  ManifestSnapshot with_term_index_ref(list::RoutingRef root, bool complete, RootBytes root_bytes = nullptr) const;
  // A stamp naming a rebuilt root that covers every listed superfile (marked complete).
  ManifestSnapshot with_term_index(list::RoutingRef root, RootBytes root_bytes = nullptr) const;
  ManifestSnapshot with_term_stats(list::RoutingRef stats) const;                  // stamp
  ManifestSnapshot with_drained_ranges(list::DrainedVersionRanges ranges) const;
  // A stamp by default; `stamp` false leaves the manifest id to the commit loop.
  ManifestSnapshot with_deleted_user_ids(std::vector<uint8_t> blob, bool stamp = true) const;
  ManifestSnapshot with_slow_vector_state(std::string uri, part::ContentHash hash, list::RoutingRef centroids,
                                          list::RoutingRef graphs, list::RoutingRef centroid_graph) const;  // stamp
  // The same stamp with each companion reference optional (none clears it).
  ManifestSnapshot with_slow_vector_state_refs(std::string uri, part::ContentHash hash, list::RoutingRef centroids,
                                               std::optional<list::RoutingRef> graphs,
                                               std::optional<list::RoutingRef> centroid_graph) const;
  ManifestSnapshot with_slow_vector_state_ref(std::string uri, part::ContentHash hash,
                                              list::RoutingRef centroids) const;
  // None clears the reference.
  ManifestSnapshot with_slow_vector_state_graphs(std::optional<list::RoutingRef> graphs) const;
  // The same as a stamp of its own: a resident index built over this snapshot's rows.
  ManifestSnapshot with_resident_index(std::optional<list::RoutingRef> graphs) const;
  ManifestSnapshot with_partition_strategy(list::PartitionStrategy strategy) const;
  // The same as a stamp of its own (new probe laws of an unchanged grid).
  ManifestSnapshot with_partition_strategy_stamp(list::PartitionStrategy strategy) const;
  ManifestSnapshot with_global_vector_index(list::GlobalVectorIndex index) const;
  ManifestSnapshot with_split_checks_added(const std::map<uint32_t, list::CellSplitCheck>& checks) const;
  ManifestSnapshot with_superseded_cells_added(const std::map<Uuid, std::set<uint32_t>>& cells) const;
  // Stamp; none when the snapshot has no list document.
  std::optional<ManifestSnapshot> with_tombstone_seqs_bumped(const std::vector<SuperfileId>& ids) const;
  // The list's tombstone sequence of `id` set to `seq` (no stamp); unchanged without a list.
  ManifestSnapshot with_tombstone_seq(const SuperfileId& id, uint64_t seq) const;
  ManifestSnapshot with_next_manifest_id_floor(uint64_t floor) const;
  // None without vector columns; else the list's prefix, the flat list's, or "_vector_index".
  std::optional<std::string> stamp_vector_index_storage_prefix(bool has_vector_columns) const;

  // ---- commit ----
  // Uploads `part_encodings` and the list document create-only, then replaces the
  // commit pointer conditionally on `expected_etag` (create-only without one).
  // `alongside` are the writes of the other objects the new list names (data, index
  // objects): they run concurrently with the parts' uploads, so their syncs overlap;
  // the list document and then the pointer are written only after every one of them
  // succeeded.
  using AlongsideWrite = std::function<Result<void, error::CommitError>()>;
  Result<void, error::CommitError> write(storage::StorageProvider& storage,
                                         const std::optional<std::string>& expected_etag,
                                         const std::vector<std::string>& part_encodings,
                                         const std::vector<AlongsideWrite>& alongside = {}) const;

  ManifestSnapshot(const ManifestSnapshot&) = default;
  ManifestSnapshot& operator=(const ManifestSnapshot&) = default;
  ManifestSnapshot(ManifestSnapshot&&) = default;
  ManifestSnapshot& operator=(ManifestSnapshot&&) = default;

 private:
  ManifestSnapshot() = default;
  // A copy sharing entries, cells, loader and options; `change` edits the list copy.
  template <class F>
  ManifestSnapshot cow(F&& change, bool stamp) const;

  SuperfileList list_;
  std::shared_ptr<const list::Manifest> manifest_;
  std::shared_ptr<PartMap> parts_ = std::make_shared<PartMap>();
  std::shared_ptr<const ManifestPartLoader> loader_;
  std::optional<list::PartitionStrategy> pending_partition_strategy_;
  std::optional<list::GlobalVectorIndex> pending_global_vector_index_;
  std::optional<list::DrainedVersionRanges> pending_drained_ranges_;
  std::shared_ptr<const schema::TableSchema> schema_;
  std::shared_ptr<UserCentroidSlot> user_centroids_ = std::make_shared<UserCentroidSlot>();
};

// Key of a list document: "manifest/manifest-<id, zero-padded to six digits>.json".
std::string manifest_list_key(uint64_t manifest_id);
// Key of a part object: "manifest-parts/part-<hex>.avro.zst".
std::string manifest_part_key(const part::ContentHash& hash);

namespace hierarchical_iter {
// The entries of the given parts, loaded concurrently; the first failure in id order.
Result<EntryList, ManifestLoadError> load_and_flatten(const ManifestSnapshot& snapshot, const std::vector<PartId>& ids);
// The parts' entries in part order, then entry order; nothing sorted or removed.
EntryList flatten_superfiles(const std::vector<PartPtr>& parts);
}  // namespace hierarchical_iter

namespace test_hooks {
// Called at the start of every load's summary-preparation task (fault-injection tests
// throw from it). nullptr: none.
void set_summary_task_hook(void (*hook)());
}  // namespace test_hooks

}  // namespace korvel::supertable::manifest
