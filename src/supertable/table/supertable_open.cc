// Opening and creating tables, their companions, and the one handle constructor.
#include "supertable/table/supertable.h"

#include "storage/storage_provider.h"
#include "supertable/reader_cache/decoded_scalar_cache.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/manifest/pointer_file.h"
#include "runtime_bridge.h"
#include "supertable/slow_vector_state/centroid_section.h"
#include "supertable/table/companion_head.h"
#include "supertable/table/companion_options.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "supertable/wal/wal_store.h"
#include "utils/log.h"
#include "supertable/table/log_target.h"

namespace korvel::supertable::table {

using error::BuildError;
using error::CommitError;
using error::OpenError;
using manifest::ManifestSnapshot;

namespace {

constexpr auto kSidecarFreshness = std::chrono::seconds(1);

using WalListed = Result<wal::WalListing, wal::WalStoreError>;

// The listing of the write-ahead log that the open-time pass works from, issued now on
// the io runtime so that it travels beside the open's own reads; none when the options
// carry no pass.
struct WalPrefetch {
  std::optional<runtime_bridge::JoinHandle<WalListed>> pending;
  std::optional<WalListed> got;

  static WalPrefetch start(const SupertableOptions& o) {
    WalPrefetch p;
    if (o.open_recovery && o.storage)
      p.pending.emplace(runtime_bridge::spawn([storage = o.storage] { return wal::WalStore(storage).list_all(); }));
    return p;
  }
  // A listing taken already (none: the pass lists the log itself).
  static WalPrefetch of(std::optional<WalListed> listed) {
    WalPrefetch p;
    p.got = std::move(listed);
    return p;
  }
  // The listing, or null (the pass then lists the log itself).
  const WalListed* wait() {
    if (pending) {
      if (auto joined = pending->join()) got.emplace(std::move(*joined));
      pending.reset();
    }
    return got ? &*got : nullptr;
  }
};

OpenError load_failed(const ManifestLoadError& e) { return OpenError::manifest_load(manifest::to_lower(e)); }
OpenError no_companion_storage() {
  return OpenError::build(BuildError::make(BuildError::Kind::Store, "VectorIndexSuperTable requires options.storage"));
}

std::shared_ptr<tombstones::SidecarCache> build_tombstone_cache(const SupertableOptions& o, const ManifestSnapshot& s) {
  if (!o.storage) return nullptr;
  return std::make_shared<tombstones::SidecarCache>(o.storage, kSidecarFreshness, s.tombstone_seq_view());
}

// Writes the empty committed state; a lost race loads the winner's state instead.
// Returns the snapshot and whether this process wrote it.
Result<std::pair<SnapshotPtr, bool>, OpenError> write_empty_state(const OptionsPtr& options,
                                                                  std::optional<std::string> prefix) {
  auto empty = std::make_shared<const ManifestSnapshot>(
      ManifestSnapshot::materialized_empty_with_vector_index_prefix(options, std::move(prefix)));
  auto written = empty->write(*options->storage, std::nullopt, {});
  if (written) return std::make_pair(SnapshotPtr(empty), true);
  if (written.error().kind() != CommitError::Kind::RetriesExhausted)
    return unexpected(OpenError::commit(std::move(written).error()));
  auto loaded = ManifestSnapshot::load(options->storage, nullptr, options);
  if (!loaded) return unexpected(load_failed(loaded.error()));
  return std::make_pair(*loaded, false);
}

// The companion of an open: any failure is a warning and a kept message, never fatal.
struct CompanionOutcome {
  std::optional<Supertable> handle;
  std::optional<std::string> failure;
  std::optional<std::chrono::steady_clock::time_point> pointer_read_at;  // when its pointer was read
};

// The companion's reads for the open of a table whose list (`list_only`, its parts not
// read) names the companion: `ahead` when the caller started them under that prefix,
// else started now, beside the table's own parts. None without a companion.
std::shared_ptr<CompanionHead> companion_head(const SupertableOptions& table, const ManifestSnapshot& list_only,
                                              std::shared_ptr<CompanionHead> ahead) {
  auto copts = build_vector_index_options(table, &list_only, std::nullopt, CompanionDefaults::from_options(table));
  if (!copts || !copts->storage) return nullptr;
  std::string prefix = companion_prefix(&list_only);
  if (ahead && ahead->prefix() == prefix) {
    // Its reads went out beside the table's pointer, not after it: they stand only if the
    // companion's pointer is the same now that the table's is in.
    ahead->confirm();
    return ahead;
  }
  return CompanionHead::start(table.storage, std::move(prefix), bool(copts->open_recovery),
                              std::make_shared<const SupertableOptions>(table));
}

// The centroid section of the companion's state, put where its searches look for it, from
// the last stripe its head read (a larger section has the bytes before that stripe read
// here): a first search then reads none of it. A failure only leaves the search to fetch
// the section itself.
void keep_read_section(const SupertableOptions& companion, const ManifestSnapshot& loaded,
                       const std::optional<CompanionHead::Section>& read) {
  const auto& m = loaded.manifest();
  const auto& cache = companion.centroid_sections;
  if (!read || !read->tail || !cache || !companion.storage || !m || !m->slow_vector_state_centroids ||
      m->slow_vector_state_centroids->uri != read->uri)
    return;
  auto kept = slow_vector_state::shared_centroid_section(cache->mutex, cache->section, *companion.storage,
                                                         *m->slow_vector_state_centroids,
                                                         loaded.superfile_list().superfiles, companion.scratch_root,
                                                         &*read->tail);
  if (!kept) log::debug(kTarget, "centroid section read at the open not kept", {{"error", kept.error().to_string()}});
}

// The companion's options derive a cell grid from the table's parts (a k-means over
// their cells' centroids) only for a companion created here: one that exists reads and
// writes by the grid its own list records, so its open does not pay for the k-means.
Result<CompanionOutcome, OpenError> open_companion(const SupertableOptions& table, const SnapshotPtr& snapshot,
                                                   const std::shared_ptr<CompanionHead>& ahead) {
  const auto defaults = CompanionDefaults::from_options(table);
  auto copts = build_vector_index_options(table, nullptr, companion_prefix(snapshot.get()), defaults);
  if (!copts) return CompanionOutcome{};
  if (!copts->storage) return unexpected(no_companion_storage());
  auto shared = std::make_shared<const SupertableOptions>(std::move(*copts));
  auto warn = [](std::string text) {
    log::warn(kTarget, text);
    return CompanionOutcome{std::nullopt, std::move(text), std::nullopt};
  };
  auto got = ahead ? ahead->wait() : std::nullopt;
  const auto read_at = got ? got->read_at : std::chrono::steady_clock::now();
  auto pointer = got ? std::move(got->pointer) : manifest::read_pointer(*shared->storage);
  // Listed only once the pointer is read: a mutation committed in that snapshot wrote its
  // document before its commit, so the listing holds it.
  auto listing = got ? WalPrefetch::of(std::move(got->listed)) : WalPrefetch::start(*shared);
  if (!pointer) return warn("supertable: hidden vector-index pointer unreadable: " + pointer.error().to_string());
  if (!*pointer) {
    // A handle that cannot write never creates the companion.
    if (table.summary_centroids_from_superfiles) return CompanionOutcome{};
    auto gridded = build_vector_index_options(table, snapshot.get(), std::nullopt, defaults);
    if (!gridded) return CompanionOutcome{};
    auto created = create_table(*gridded, std::nullopt, std::nullopt, true);
    if (!created) return warn("supertable: hidden vector-index bootstrap-create failed: " + created.error().to_string());
    return CompanionOutcome{std::move(*created), std::nullopt, std::nullopt};
  }
  const auto& head = (*pointer)->pointer;
  const bool with_list = got && got->list && *got->list;
  // The state was read from the object these list bytes name.
  const Bytes* state = with_list && got->state && got->state->bytes ? &*got->state->bytes : nullptr;
  // The list the head decoded while the state was read stands for this one's when the
  // options decode it the same.
  SnapshotPtr preview;
  if (with_list && got->decoded && got->decoded_with && ManifestSnapshot::same_list_decode(*got->decoded_with, *shared))
    if (auto p = ManifestSnapshot::load_list_only(head, got->decoded, shared->storage, shared)) preview = *p;
  auto loaded = with_list ? ManifestSnapshot::load_with_list_bytes(head, (*got->list)->bytes, shared->storage, nullptr,
                                                                   shared, preview, state)
                          : ManifestSnapshot::load_with_pointer(head, shared->storage, nullptr, shared);
  if (!loaded) return warn("supertable: hidden vector-index manifest failed to load: " + loaded.error().to_string());
  if (with_list) keep_read_section(*shared, **loaded, got->section);
  return CompanionOutcome{build_handle(shared, *loaded, std::nullopt, true, listing.wait()), std::nullopt, read_at};
}

// The list's bytes and its decoded form (its parts not read), for an open whose head
// may carry either.
Result<SnapshotPtr, OpenError> list_only(const OptionsPtr& shared, const Supertable::Head& head) {
  if (head.preview) return head.preview;
  Bytes bytes = head.list;
  if (bytes.size() == 0) {
    auto got = shared->storage->get(head.pointer.manifest_uri);
    if (!got) return unexpected(load_failed(ManifestLoadError::storage(std::move(got).error())));
    bytes = std::move(got->bytes);
  }
  auto decoded = ManifestSnapshot::load_list_only(head.pointer, bytes, shared->storage, shared);
  if (!decoded) return unexpected(load_failed(decoded.error()));
  return *decoded;
}

}  // namespace

Supertable build_handle(OptionsPtr options, SnapshotPtr snapshot, std::optional<Supertable> companion,
                        bool is_vector_index, const WalListed* wal_listed) {
  std::shared_ptr<SupertableInner> inner(new SupertableInner());
  inner->tombstone_cache_ = build_tombstone_cache(*options, *snapshot);
  inner->handle_id_ = inner->id_generator_.next_id();
  inner->current_.store(std::move(snapshot));
  // Companions never nest.
  if (companion && !is_vector_index) inner->hidden_index_ = std::make_shared<const Supertable>(std::move(*companion));
  inner->is_vector_index_ = is_vector_index;
  inner->scalar_cache_ = std::make_shared<reader_cache::DecodedScalarCache>(SupertableInner::kScalarCacheBytes);
  // No superfile of this handle is pinned against eviction.
  if (options->disk_cache) options->disk_cache->set_pinned_fn([] { return reader_cache::PinnedSet{}; });
  const bool has_storage = options->storage != nullptr;
  const auto pass = options->open_recovery;
  inner->options_ = std::move(options);
  Supertable handle(std::move(inner));
  if (!has_storage) return handle;
  // Every open and create, the companion's included, finishes what a crashed or failed
  // process left half-done before anyone reads through the handle.
  if (pass)
    pass(handle, wal_listed);
  else
    log::warn(kTarget, "table opened without open-time recovery: unfinished deletes and updates stay as they are");
  return handle;
}

Result<Supertable, OpenError> Supertable::open(const SupertableOptions& options) { return open(options, std::nullopt); }

Result<Supertable, OpenError> Supertable::open(const SupertableOptions& options, std::optional<Head> head) {
  if (!options.storage)
    return unexpected(OpenError::build(BuildError::make(
        BuildError::Kind::Store,
        "Supertable::open requires options.storage; attach via .with_storage(...) before calling open")));
  auto shared = head && head->preview ? head->preview->superfile_list().options
                                      : std::make_shared<const SupertableOptions>(options);
  const auto pointer_read_at = head ? head->read_at : std::chrono::steady_clock::now();
  if (!head) {
    auto read = manifest::read_pointer(*shared->storage);
    if (!read) return unexpected(load_failed(read.error()));
    if (!*read) return unexpected(load_failed(ManifestLoadError::simple(ManifestLoadError::Kind::PointerNotFound)));
    head = Head{std::move((*read)->pointer), {}, pointer_read_at, nullptr, nullptr, nullptr};
  }
  // The log is listed after the pointer read (every mutation committed in that snapshot
  // wrote its document first, so the listing holds it) and beside the list's read.
  auto listing = head->listing ? WalPrefetch::of(*head->listing) : WalPrefetch::start(*shared);
  KORVEL_TRY_ASSIGN(auto preview, list_only(shared, *head));
  // The companion's head goes out now (unless the caller's is under way), beside the
  // parts the load reads next.
  auto companion = companion_head(*shared, *preview, head->companion);
  auto loaded = ManifestSnapshot::load_with_list_bytes(head->pointer, head->list, shared->storage, nullptr, shared,
                                                       preview);
  if (!loaded) return unexpected(load_failed(loaded.error()));
  KORVEL_TRY_ASSIGN(auto opened, open_companion(*shared, *loaded, companion));
  // The loads have just read the commit pointers: the first reader need not read them
  // again before the refresh policy's interval has passed.
  if (opened.handle && opened.pointer_read_at) opened.handle->inner()->note_pointer_checked(*opened.pointer_read_at);
  Supertable handle = build_handle(shared, *loaded, std::move(opened.handle), false, listing.wait());
  handle.inner()->note_pointer_checked(pointer_read_at);
  if (opened.failure) handle.inner()->set_hidden_index_error(std::move(*opened.failure));
  handle.inner()->reconcile_disk_budget_floor();
  log::debug(kTarget, "opened supertable", {{"manifest_id", std::to_string(handle.current()->version())}});
  return handle;
}

Result<Supertable, OpenError> Supertable::create(const SupertableOptions& options) {
  if (options.storage) {
    auto pointer = manifest::read_pointer(*options.storage);
    if (!pointer)
      return unexpected(OpenError::storage(error::LowerError::storage(
          error::StorageKind::Permanent,
          storage::StorageError::permanent(std::string(manifest::kPointerKey), pointer.error().to_string())
              .to_string())));
    if (*pointer) return open(options);  // creating an existing table opens it
  }
  std::optional<std::string> prefix;
  std::optional<Supertable> companion;
  if (!options.vector_columns.empty()) {
    std::string chosen = new_companion_prefix();
    auto copts = build_vector_index_options(options, nullptr, chosen, CompanionDefaults::from_options(options));
    if (copts) {
      prefix = std::move(chosen);
      KORVEL_TRY_ASSIGN(companion, create_table(*copts, std::nullopt, std::nullopt, true));
    }
  }
  return create_table(options, std::move(prefix), std::move(companion), false);
}

Result<Supertable, OpenError> create_table(const SupertableOptions& options, std::optional<std::string> prefix,
                                           std::optional<Supertable> companion, bool is_vector_index) {
  auto shared = std::make_shared<const SupertableOptions>(options);
  if (!shared->storage) {
    auto empty = std::make_shared<const ManifestSnapshot>(
        ManifestSnapshot::empty_with_vector_index_prefix(shared, std::move(prefix)));
    return build_handle(shared, empty, std::move(companion), is_vector_index);
  }
  KORVEL_TRY_ASSIGN(auto state, write_empty_state(shared, std::move(prefix)));
  auto [snapshot, won] = std::move(state);
  if (!won && !is_vector_index) {
    // Another process created the table first: its companion is the one its manifest
    // names. Ours stays unreferenced under its own prefix for the storage sweep.
    KORVEL_TRY_ASSIGN(companion, reconcile_vector_index_table_to_manifest(*shared, snapshot));
  }
  return build_handle(shared, snapshot, std::move(companion), is_vector_index);
}

Result<std::optional<Supertable>, OpenError> reconcile_vector_index_table_to_manifest(const SupertableOptions& options,
                                                                                      const SnapshotPtr& snapshot) {
  auto copts = build_vector_index_options(options, snapshot.get(), std::nullopt, CompanionDefaults::from_options(options));
  if (!copts) return std::optional<Supertable>{};
  if (!copts->storage) return unexpected(no_companion_storage());
  auto shared = std::make_shared<const SupertableOptions>(std::move(*copts));
  auto pointer = manifest::read_pointer(*shared->storage);
  if (!pointer) return unexpected(load_failed(pointer.error()));
  SnapshotPtr companion_snapshot;
  if (!*pointer) {
    KORVEL_TRY_ASSIGN(auto state, write_empty_state(shared, std::nullopt));
    companion_snapshot = state.first;
  } else {
    auto loaded = ManifestSnapshot::load_with_pointer((*pointer)->pointer, shared->storage, nullptr, shared);
    if (!loaded) return unexpected(load_failed(loaded.error()));
    companion_snapshot = *loaded;
  }
  return std::optional<Supertable>(build_handle(shared, companion_snapshot, std::nullopt, true));
}

}  // namespace korvel::supertable::table
