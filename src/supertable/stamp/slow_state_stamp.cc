/*
 * Writes the slow vector state for the current superfile list and commits a snapshot that refers
 * to it. Both entry points share one stamping routine and differ only in where the pending part
 * comes from: a fixed value, or an edit of the documents the base already holds. Each attempt
 * works from the base it is given: it lists the entries, gets the pending part, writes the state
 * and section, settles the router, and then either returns a new snapshot or reports nothing to
 * commit. Only the router decision is remembered between attempts.
 */
#include "supertable/stamp/slow_state_stamp.h"

#include <filesystem>
#include <string>

#include "supertable/slow_vector_state/pending_set.h"
#include "supertable/stamp/stamp_step.h"
#include "supertable/stamp/router_publish.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/previous_section.h"

namespace korvel::supertable::stamp {

namespace {

using error::BuildError;
using manifest::ManifestSnapshot;
using manifest::list::RoutingRef;
using slow_vector_state::PendingDrainState;
using slow_vector_state::WrittenState;

BuildError store_error(const slow_vector_state::SlowVectorStateError& e) {
  return BuildError::make(BuildError::Kind::Store, e.to_string());
}

// Both absent, or both present and equal.
bool same_ref(const std::optional<RoutingRef>& a, const std::optional<RoutingRef>& b) { return a == b; }

}  // namespace

// Tries in order: the remembered answer for this section, the base's router if it belongs to
// exactly this section, a fresh publication if `republish` is set, and otherwise none.
std::optional<RoutingRef> decide_router(std::optional<RouterMemo>& memo, const manifest::list::Manifest* base,
                                        const RoutingRef& section, bool republish,
                                        const std::function<std::optional<RoutingRef>()>& publish) {
  // A remembered "none" counts as an answer, so a publication that yielded nothing is not repeated
  // for the same section. A section with another uri is decided anew.
  if (memo && memo->section_uri == section.uri) return memo->router;
  std::optional<RoutingRef> router;
  // A router over another section may miss clusters this one holds: never carried over.
  if (base && base->slow_vector_state_centroid_graph && base->slow_vector_state_centroids == section)
    router = base->slow_vector_state_centroid_graph;
  else if (republish)
    router = publish();
  // Stored for every outcome, including a carried-over router and none.
  memo = RouterMemo{section.uri, router};
  return router;
}

namespace {

// The pending part a stamp over `base` writes, decided anew for each attempt.
using PendingFor = std::function<Result<std::optional<PendingDrainState>, BuildError>(const ManifestSnapshot& base,
                                                                                      const manifest::EntryList& listed)>;

Result<SlowStateStampReport, BuildError> stamp_with(const std::shared_ptr<table::SupertableInner>& hidden,
                                                    const PendingFor& pending_for, bool republish) {
  SlowStateStampReport report;
  const auto& options = hidden->options();
  // Without storage there is nowhere to write, so the default report is returned and nothing is
  // committed. The code below, including base_documents, relies on this when it dereferences the
  // pointer.
  if (!options->storage) return report;
  const auto& storage = options->storage;
  const auto scratch = options->scratch_dir();
  // Lives outside the step so that it survives a repeated attempt; inside, each attempt over the
  // same section could build the router again.
  std::optional<RouterMemo> memo;

  auto step = [&](const ManifestSnapshot& base) -> Result<std::optional<ManifestSnapshot>, BuildError> {
    KORVEL_TRY_ASSIGN(const manifest::EntryList entries, listed_entries(base));
    // Evaluated inside the step because an edit depends on the documents of this very base.
    KORVEL_TRY_ASSIGN(const std::optional<PendingDrainState> pending, pending_for(base, entries));
    const auto& m = base.manifest();
    // An empty table whose list names no state has nothing to record; one that names a
    // state (with a pin or checkpoint in it) gets the empty state, which clears it.
    if (entries.empty() && !pending && !(m && m->slow_vector_state_uri)) return std::nullopt;

    auto previous = writer::previous_centroid_section(*options, *storage, base, scratch);
    // The checkpoint branch is a lambda called on the spot because its try macro returns early
    // with the state module's error type, while the step returns a BuildError; the check below
    // converts it. `previous` must stay alive until either branch has returned.
    Result<WrittenState, slow_vector_state::SlowVectorStateError> written =
        pending ? [&]() -> Result<WrittenState, slow_vector_state::SlowVectorStateError> {
          KORVEL_TRY_ASSIGN(auto blob, slow_vector_state::encode_checkpoint_state(entries, *pending));
          return slow_vector_state::write_blob_and_section(storage, Bytes::from_vector(std::move(blob)), entries,
                                                           previous.get());
        }()
                : slow_vector_state::write_state(storage, entries, previous.get());
    if (!written) return unexpected(store_error(written.error()));

    // Carried over unchanged: this stamp replaces the state, the section and the router, but not
    // the graphs.
    const std::optional<RoutingRef> graphs = m ? m->slow_vector_state_graphs : std::nullopt;
    const auto router = decide_router(memo, m.get(), written->section, republish, [&] {
      // Set only when a publication is attempted. A carried-over or remembered router leaves the
      // flag as it was.
      auto r = build_and_publish_centroid_router_section(*hidden, base, entries, written->section);
      report.router_published = r.has_value();
      return r;
    });

    // If key, hash and all references already match the base, there is nothing to commit.
    // Repeating a stamp over an unchanged list therefore ends here when the written state and the
    // router come out the same.
    if (m && m->slow_vector_state_uri == written->key && m->slow_vector_state_content_hash == written->hash &&
        same_ref(m->slow_vector_state_centroids, written->section) && same_ref(m->slow_vector_state_graphs, graphs) &&
        same_ref(m->slow_vector_state_centroid_graph, router))
      return std::nullopt;
    return base.with_slow_vector_state_refs(written->key, written->hash, written->section, graphs, router);
  };

  // The step holds references to locals of this function, `report` among them, so it must not be
  // kept beyond this call.
  KORVEL_TRY_ASSIGN(report.committed, commit_stamp_step(hidden, step));
  return report;
}

// The documents of the pending part of the state `base` names.
Result<std::vector<slow_vector_state::PendingDocument>, BuildError> base_documents(const table::SupertableInner& hidden,
                                                                                  const ManifestSnapshot& base) {
  // A base that names no complete state, with both uri and hash, yields an empty list, so an edit
  // starts from nothing instead of failing.
  const auto& m = base.manifest();
  if (!m || !m->slow_vector_state_uri || !m->slow_vector_state_content_hash)
    return std::vector<slow_vector_state::PendingDocument>{};
  const auto& options = *hidden.options();
  // Passed by address below, so it has to be a named local that outlives the load.
  const auto legacy = options.legacy_names();
  auto state = slow_vector_state::load_full_state(*options.storage, *m->slow_vector_state_uri,
                                                  *m->slow_vector_state_content_hash, &legacy);
  if (!state) return unexpected(store_error(state.error()));
  auto docs = slow_vector_state::pending_documents(state->pending);
  if (!docs) return unexpected(BuildError::make(BuildError::Kind::Store, "pending part: " + docs.error()));
  return std::move(*docs);
}

}  // namespace

// The same pending value is written on every attempt, whatever the base holds. Passing none writes
// a state without a pending part.
Result<SlowStateStampReport, BuildError> stamp_slow_vector_state(const std::shared_ptr<table::SupertableInner>& hidden,
                                                                 std::optional<PendingDrainState> pending,
                                                                 bool republish) {
  return stamp_with(
      hidden, [&](const ManifestSnapshot&, const manifest::EntryList&) -> Result<std::optional<PendingDrainState>, BuildError> {
        return pending;
      },
      republish);
}

// `edit` changes the document list in place and runs once per attempt, each time on documents read
// afresh from that attempt's base. It must therefore bear being called again, and anything it
// changes outside the list would add up.
Result<SlowStateStampReport, BuildError> stamp_pending_documents(const std::shared_ptr<table::SupertableInner>& hidden,
                                                                 const PendingEdit& edit, bool republish) {
  return stamp_with(
      hidden,
      [&](const ManifestSnapshot& base,
          const manifest::EntryList& listed) -> Result<std::optional<PendingDrainState>, BuildError> {
        // A state that cannot be read or parsed ends the stamp with an error, so existing
        // documents are not replaced by an edit of an empty list.
        KORVEL_TRY_ASSIGN(auto docs, base_documents(*hidden, base));
        edit(docs, listed);
        return slow_vector_state::pending_of(docs);
      },
      republish);
}

}  // namespace korvel::supertable::stamp
