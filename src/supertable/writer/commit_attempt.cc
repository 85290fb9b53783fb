#include "supertable/writer/commit_attempt.h"

#include <algorithm>
#include <mutex>

#include "runtime_bridge.h"
#include "storage/upload.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/manifest/term_index/term_index.h"
#include "supertable/slow_vector_state/pending_set.h"
#include "supertable/slow_vector_state/slow_vector_state.h"
#include "supertable/writer/previous_section.h"
#include "supertable/writer/upload.h"
#include "utils/log.h"
#include "supertable/writer/log_target.h"

namespace korvel::supertable::writer {

namespace {
constexpr uint64_t kTermSliceTarget = 8388608;

using error::BuildError;
using error::CommitError;
using error::ManifestError;
using manifest::ManifestSnapshot;
using manifest::SnapshotPtr;
namespace ti = manifest::term_index;

bool is_vector_cell(const ManifestSnapshot& s) {
  if (!s.manifest()) return false;
  return std::holds_alternative<manifest::list::VectorCell>(s.get_partition_strategy());
}

// True when the target lists no superfile (by its parts' counts, else its flat list).
bool target_lists_nothing(const ManifestSnapshot& t) {
  if (const auto& m = t.manifest())
    return std::all_of(m->parts.begin(), m->parts.end(), [](const auto& p) { return p.n_superfiles == 0; });
  return t.superfile_list().superfiles.empty();
}

// A storage refusal of a term-index object stays a permission denial for the caller.
CommitError term_index_failure(const ti::TermIndexError& e) {
  const auto* s = e.storage_error();
  const bool denied = s && s->is(storage::StorageError::Kind::PermissionDenied);
  return CommitError::build(
      BuildError::make(denied ? BuildError::Kind::PermissionDenied : BuildError::Kind::Store, e.to_string()));
}

// The next snapshot with its term-index reference, and the delta that reference names
// when this commit made one (not yet stored).
struct Merged {
  ManifestSnapshot next;
  std::optional<ti::PendingDelta> delta;
};

// Folds this commit's term-index contributions into the table's index.
Result<Merged, CommitError> merge_term_index(const AttemptInputs& in, ManifestSnapshot next) {
  const auto& contributions = *in.contributions;
  const auto& target = *in.target;
  bool covered = true;
  for (const auto& e : *in.added) {
    covered = covered && std::any_of(contributions.begin(), contributions.end(), [&](const auto& c) {
                return c.superfile_id == e->superfile_id;
              });
  }
  std::optional<manifest::list::RoutingRef> prior;
  if (target.manifest() && target.manifest()->term_index) prior = target.manifest()->term_index;
  if (contributions.empty()) {
    if (!covered && prior && target.manifest()->term_index_complete)
      return Merged{next.with_term_index_ref(*prior, false), std::nullopt};
    return Merged{std::move(next), std::nullopt};
  }
  std::optional<ti::format::Root> root;
  if (prior) {
    auto loaded = ti::load_root(in.storage, ti::RootRef{prior->uri, prior->content_hash},
                                target.manifest()->term_index_root_inline.get());
    if (loaded) {
      root = std::move(*loaded);
    } else {
      const auto& e = loaded.error();
      const bool gone = (e.kind() == ti::TermIndexError::Kind::Storage && e.storage_error() &&
                         e.storage_error()->is(storage::StorageError::Kind::NotFound)) ||
                        e.kind() == ti::TermIndexError::Kind::Malformed ||
                        e.kind() == ti::TermIndexError::Kind::HashMismatch;
      if (!gone) {
        log::warn(kTarget, "prior term-index root unreadable for now; keeping it and marking the index incomplete",
                  {{"error", e.to_string()}, {"uri", prior->uri}});
        return Merged{next.with_term_index_ref(*prior, false), std::nullopt};
      }
      log::warn(kTarget, "prior term-index root gone or corrupt; restarting the index from this commit",
                {{"error", e.to_string()}, {"uri", prior->uri}});
    }
  }
  const bool complete = covered && (root ? target.manifest()->term_index_complete : target_lists_nothing(target));
  // The index's segments are merged as it grows, from the slices the target's root
  // names: a retry after a lost race merges again from its own target.
  ti::merge::Policy policy;
  policy.factor = in.options->term_index_merge_factor;
  // Slices the target's index handle holds (this process searched the table) are read
  // from it; the others from storage, through the disk cache when there is one.
  std::shared_ptr<ti::TermIndex> held;
  if (!target.term_index_unloaded()) held = target.term_index();
  auto stored = ti::slice_fetch(in.storage, in.options->manifest_disk_cache);
  const ti::MergeWith merging{policy, [held, stored](const ti::format::SliceRef& ref) {
                                if (held && held->slice_held(ref.hash)) return held->slice_bytes(ref.hash);
                                return stored(ref);
                              }};
  auto delta = ti::prepare_delta(std::move(root), contributions, policy.factor >= 2 ? &merging : nullptr);
  if (!delta) return unexpected(term_index_failure(delta.error()));
  if (delta->merge_error)
    log::warn(kTarget, "term-index merge stopped; the segments it would have merged stay as they are",
              {{"error", delta->merge_error->to_string()}});
  auto ref = manifest::list::RoutingRef{delta->ref.key, delta->ref.hash};
  auto bytes = ti::inline_copy(delta->root);
  return Merged{next.with_term_index_ref(std::move(ref), complete, std::move(bytes)), std::move(*delta)};
}

Result<void, CommitError> store_term_delta(const AttemptInputs& in, const std::optional<ti::PendingDelta>& delta) {
  if (!delta) return {};
  if (auto r = ti::store_delta(in.storage, *delta); !r) return unexpected(term_index_failure(r.error()));
  return {};
}

// The attempt's new data objects, written on korvel-io while the attempt builds its
// manifest; always awaited before the attempt returns.
class BackgroundUploads {
 public:
  explicit BackgroundUploads(const AttemptInputs& in)
      : handle_(runtime_bridge::spawn([&in] {
          return upload_pending(in.storage, *in.new_uploads, false, in.options->multipart_threshold_bytes,
                                commit_write_concurrency());
        })) {}
  BackgroundUploads(const BackgroundUploads&) = delete;
  BackgroundUploads& operator=(const BackgroundUploads&) = delete;
  ~BackgroundUploads() { (void)join(); }
  Result<void, CommitError> join() {
    std::call_once(joined_, [&] {
      auto r = handle_.join();
      if (!r) result_ = unexpected(CommitError::make(CommitError::Kind::Manifest, r.error().message));
      else result_ = std::move(*r);
    });
    return result_;
  }

 private:
  runtime_bridge::JoinHandle<Result<void, CommitError>> handle_;
  std::once_flag joined_;
  Result<void, CommitError> result_;
};

// The pending part of the state the target names (a drain's remote checkpoint and upload
// pins, whose entries the sweep keeps): a commit carries it over, less the pins whose
// superfiles `listed` holds (their commit is this one or an earlier one). A state that
// cannot be read carries nothing.
std::optional<slow_vector_state::PendingDrainState> carried_pending(const AttemptInputs& in,
                                                                    const manifest::EntryList& listed) {
  const auto& m = in.target->manifest();
  if (!m || !m->slow_vector_state_uri || !m->slow_vector_state_content_hash) return std::nullopt;
  const auto legacy = in.options->legacy_names();
  auto state = slow_vector_state::load_full_state(*in.storage, *m->slow_vector_state_uri,
                                                  *m->slow_vector_state_content_hash, &legacy);
  if (!state) {
    log::warn(kTarget, "commit: the pending part of the slow vector state is not carried over",
              {{"reason", state.error().to_string()}});
    return std::nullopt;
  }
  auto docs = slow_vector_state::pending_documents(state->pending);
  if (!docs) {
    log::warn(kTarget, "commit: the pending part of the slow vector state is carried over whole",
              {{"reason", docs.error()}});
    return std::move(state->pending);
  }
  slow_vector_state::drop_spent_pins(*docs, listed);
  return slow_vector_state::pending_of(*docs);
}

Result<ManifestSnapshot, CommitError> write_slow_state(const AttemptInputs& in, ManifestSnapshot next) {
  if (!is_vector_cell(next) || next.superfile_list().superfiles.empty()) return next;
  auto previous = previous_centroid_section(*in.options, *in.storage, *in.target, in.options->scratch_dir());
  const auto& entries = next.superfile_list().superfiles;
  auto pending = carried_pending(in, entries);
  auto written = pending ? [&]() -> Result<slow_vector_state::WrittenState, slow_vector_state::SlowVectorStateError> {
    KORVEL_TRY_ASSIGN(auto blob, slow_vector_state::encode_checkpoint_state(entries, *pending));
    return slow_vector_state::write_blob_and_section(in.storage, Bytes::from_vector(std::move(blob)), entries,
                                                     previous.get());
  }()
                         : slow_vector_state::write_state(in.storage, entries, previous.get());
  if (!written) {
    auto load = manifest::ManifestLoadError::slow_state_hydration(written.error().to_string());
    return unexpected(CommitError::make(CommitError::Kind::Manifest,
                                        ManifestError::make(ManifestError::Kind::ManifestLoad, load.to_string()).to_string()));
  }
  return next.with_slow_vector_state_ref(written->key, written->hash, written->section);
}
}  // namespace

Result<void, CommitError> upload_pending(const std::shared_ptr<storage::StorageProvider>& storage, UploadList& list,
                                         bool replace, uint64_t single_put_limit, size_t limit) {
  if (list.empty()) return {};
  std::vector<UploadItem> items;
  for (size_t i = 0; i < list.size(); ++i) items.push_back(UploadItem{i, list[i].first, list[i].second});
  // Every item is tried even after a failure: the next attempt then has less to do.
  auto results = replace ? replace_objects(storage, std::move(items), limit)
                         : upload_new_objects(storage, single_put_limit, std::move(items), limit);
  std::vector<bool> done(list.size(), false);
  std::optional<CommitError> last_error;
  for (auto& r : results) {
    if (r) done[*r] = true;
    else last_error = std::move(r).error();
  }
  for (size_t i = list.size(); i-- > 0;)
    if (done[i]) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  if (last_error) return unexpected(std::move(*last_error));
  return {};
}

Result<SnapshotPtr, CommitError> try_commit_attempt(const AttemptInputs& in) {
  const size_t limit = commit_write_concurrency();
  KORVEL_TRY(upload_pending(in.storage, *in.replacement_uploads, true, 0, limit));
  // The new objects' writes (and their syncs) overlap the manifest work below.
  BackgroundUploads uploads(in);

  const ManifestSnapshot& target = *in.target;
  auto listed = target.first_listed(*in.added);
  if (!listed)
    return unexpected(CommitError::make(
        CommitError::Kind::Manifest,
        ManifestError::make(ManifestError::Kind::ManifestLoad, listed.error().to_string()).to_string()));
  if (*listed)
    return unexpected(CommitError::make(
        CommitError::Kind::Manifest,
        ManifestError::make(ManifestError::Kind::AlreadyListed, (*listed)->to_string()).to_string()));
  auto updated = target.update_skipping_listed_check(*in.added, *in.removed, in.keep_birth_versions);
  if (!updated) return unexpected(CommitError::make(CommitError::Kind::Manifest, updated.error().to_string()));
  ManifestSnapshot next = std::move(updated->first);
  std::vector<std::string> encodings;
  for (auto& p : updated->second) {
    encodings.push_back(std::move(p.bytes));
    if (p.routing_bytes) encodings.push_back(std::move(*p.routing_bytes));
  }

  if (in.tombstone_registration) next = next.with_tombstone_seq(*in.tombstone_registration, next.version());
  KORVEL_TRY_ASSIGN(next, write_slow_state(in, std::move(next)));

  // A pointer that moved on is a lost race found before any index or manifest write.
  std::optional<std::string> etag;
  KORVEL_TRY_ASSIGN(etag, manifest::get_current_manifest_etag(*in.storage, target));

  KORVEL_TRY_ASSIGN(Merged merged, merge_term_index(in, std::move(next)));
  // write() of a snapshot without a list document writes nothing and succeeds; a commit
  // must never report success without its list document and pointer.
  if (!merged.next.manifest())
    return unexpected(CommitError::make(CommitError::Kind::ManifestEncode,
                                        "invariant: commit target carries no list document"));
  std::vector<ManifestSnapshot::AlongsideWrite> alongside;
  if (in.fence) {
    // A fence judges the commit with every artifact written.
    KORVEL_TRY(uploads.join());
    KORVEL_TRY(store_term_delta(in, merged.delta));
    KORVEL_TRY(in.fence->check());
  } else {
    // Without a fence the objects the list names are written alongside its parts; the
    // list document and the pointer wait for all of them.
    alongside.push_back([&] { return uploads.join(); });
    alongside.push_back([&] { return store_term_delta(in, merged.delta); });
  }
  KORVEL_TRY(merged.next.write(*in.storage, etag, encodings, alongside));
  return std::make_shared<const ManifestSnapshot>(std::move(merged.next));
}

}  // namespace korvel::supertable::writer
