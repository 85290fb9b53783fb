/*
 * Turns a drain checkpoint into JSON bytes and back, and stores it as one document in the pending
 * list of the hidden table's slow vector state. Reads go through pending_documents_of, while
 * changes go through edit_pending, which hands an edit of the document list to the stamp. is_pin
 * divides the list: saving and clearing a checkpoint replace or drop what is not a pin, and the
 * pin functions leave the rest alone. publish_pinned ties the pin steps together: pin first, then
 * publish, then unpin if the publish failed.
 */
#include "supertable/drain/remote_checkpoint.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "supertable/slow_vector_state/slow_vector_state.h"
#include "supertable/stamp/slow_state_stamp.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/publish.h"
#include "utils/json_record.h"
#include "utils/log.h"
#include "supertable/drain/log_target.h"

namespace korvel::supertable::drain {

namespace {
using error::BuildError;
using nlohmann::json;
using slow_vector_state::PendingDocument;

// Records are written by hand, keys in their fixed order: nlohmann's object sorts them.
std::string source_text(const DrainCheckpointSource& s) {
  // Dumping a string through json adds the quotes and escapes, so ids and URIs are passed without
  // quotes in the format. Doubled braces are fmt's way to write a literal brace.
  return fmt::format(R"({{"superfile_id":{},"uri":{},"birth_version":{}}})", json(s.superfile_id).dump(),
                     json(s.uri).dump(), s.birth_version);
}
std::string shard_text(const DrainRemoteShard& s) {
  json counts = json::array();
  // Each pair becomes a two-element array, as its first element is not a string: counts {3: 10}
  // and {7: 4} give [[3,10],[7,4]].
  for (const auto& [cell, n] : s.cell_counts) counts.push_back({cell, n});
  return fmt::format(R"({{"shard_id":{},"superfile_id":{},"cell_counts":{}}})", s.shard_id,
                     json(s.superfile_id).dump(), counts.dump());
}
// A JSON array of `items`, each written by `text`.
std::string array_text(const auto& items, const auto& text) {
  std::string out = "[";
  for (const auto& i : items) {
    // More than the opening bracket in the text means an item is already written, so the comma
    // goes between items and an empty list gives "[]".
    if (out.size() > 1) out += ',';
    out += text(i);
  }
  return out + "]";
}

namespace jr = ::korvel::utils::json_record;

// The order here is also the index order that remote_checkpoint_of reads fields by: f[3] is
// "sources" and f[6] is "completed_shards". Moving a key means changing those indexes too. The
// same holds for the two key lists below and their readers.
constexpr std::string_view kRemoteKeys[] = {"schema",       "epoch_id",    "options_hash",    "sources",
                                                "batch_layout", "shard_count", "completed_shards"};
constexpr std::string_view kRemoteSourceKeys[] = {"superfile_id", "uri", "birth_version"};
constexpr std::string_view kRemoteShardKeys[] = {"shard_id", "superfile_id", "cell_counts"};

DrainRemoteShard remote_shard_of(const jr::Value& v) {
  const auto f = jr::record(v, "DrainRemoteShard", kRemoteShardKeys);
  DrainRemoteShard s;
  s.shard_id = jr::as_u32(*f[0]);
  s.superfile_id = jr::as_string(*f[1]);
  for (const auto& pair : jr::as_sequence(*f[2])) s.cell_counts.push_back(jr::as_u32_pair(pair));
  return s;
}

DrainRemoteCheckpoint remote_checkpoint_of(const jr::Value& v) {
  const auto f = jr::record(v, "DrainRemoteCheckpoint", kRemoteKeys);
  DrainRemoteCheckpoint c;
  c.schema = jr::as_u32(*f[0]);
  c.epoch_id = jr::as_string(*f[1]);
  c.options_hash = jr::as_string(*f[2]);
  for (const auto& s : jr::as_sequence(*f[3])) {
    const auto g = jr::record(s, "DrainCheckpointSource", kRemoteSourceKeys);
    // Positional initialisation: the values must follow the member order of DrainCheckpointSource,
    // which kRemoteSourceKeys matches.
    c.sources.push_back({jr::as_string(*g[0]), jr::as_string(*g[1]), jr::as_u64(*g[2])});
  }
  for (const auto& b : jr::as_sequence(*f[4])) {
    std::vector<uint64_t> versions;
    for (const auto& n : jr::as_sequence(b)) versions.push_back(jr::as_u64(n));
    c.batch_layout.push_back(std::move(versions));
  }
  c.shard_count = jr::as_u64(*f[5]);
  for (const auto& s : jr::as_sequence(*f[6])) c.completed_shards.push_back(remote_shard_of(s));
  return c;
}

// The documents of the pending part of the hidden table's slow vector state.
Result<std::vector<PendingDocument>, std::string> pending_documents_of(const table::SupertableInner& hidden) {
  const auto snapshot = hidden.current();
  const auto& m = snapshot->manifest();
  // A table without a slow vector state has an empty list, not an error. Storage is required only
  // once there is a state to load.
  if (!m || !m->slow_vector_state_uri || !m->slow_vector_state_content_hash) return std::vector<PendingDocument>{};
  const auto& opts = *hidden.options();
  if (!opts.storage) return unexpected(std::string("drain checkpoint requires storage"));
  const auto legacy = opts.legacy_names();
  auto state = slow_vector_state::load_full_state(*opts.storage, *m->slow_vector_state_uri,
                                                  *m->slow_vector_state_content_hash, &legacy);
  if (!state) return unexpected(fmt::format("drain slow-CAS load: {}", state.error().to_string()));
  auto docs = slow_vector_state::pending_documents(state->pending);
  if (!docs) return unexpected(fmt::format("drain slow-CAS load: {}", docs.error()));
  return std::move(*docs);
}

// Metadata without a readable schema number compares unequal, so it counts as not a pin. Loading
// then tries to decode it as a checkpoint and reports the error, and saving or clearing removes
// it.
bool is_pin(const PendingDocument& d) { return pending_metadata_schema(d.metadata) == kUploadPinSchema; }

Result<void, BuildError> edit_pending(const std::shared_ptr<table::SupertableInner>& hidden,
                                      const stamp::PendingEdit& edit) {
  auto r = stamp::stamp_pending_documents(hidden, edit, false);
  if (!r) return unexpected(std::move(r).error());
  return {};
}

// A set makes the comparison of two entry lists independent of their order.
std::set<std::string> ids_of(const manifest::EntryList& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(e->superfile_id.to_string());
  return out;
}
}  // namespace

DrainCheckpointSource drain_checkpoint_source(const manifest::SuperfileEntry& entry) {
  return {entry.superfile_id.to_string(), entry.uri.to_string(), entry.birth_version};
}

std::vector<uint8_t> encode_drain_remote_checkpoint(const DrainRemoteCheckpoint& c) {
  json layout = json::array();
  // Each batch converts to an array of its birth versions, so batches {4, 5} and {6} are written
  // as [[4,5],[6]].
  for (const auto& b : c.batch_layout) layout.push_back(b);
  std::string out = fmt::format(R"({{"schema":{},"epoch_id":{},"options_hash":{},"sources":{},"batch_layout":{},)"
                                R"("shard_count":{},"completed_shards":{}}})",
                                c.schema, json(c.epoch_id).dump(), json(c.options_hash).dump(),
                                array_text(c.sources, source_text), layout.dump(), c.shard_count,
                                array_text(c.completed_shards, shard_text));
  return {out.begin(), out.end()};
}

Result<DrainRemoteCheckpoint, std::string> decode_drain_remote_checkpoint(std::span<const uint8_t> bytes) {
  return jr::decode<DrainRemoteCheckpoint>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                           remote_checkpoint_of);
}

std::optional<uint32_t> pending_metadata_schema(std::span<const uint8_t> bytes) {
  return slow_vector_state::pending_metadata_schema(bytes);
}

std::vector<std::vector<uint64_t>> batch_layout(const std::vector<DrainBatch>& plan) {
  std::vector<std::vector<uint64_t>> out;
  for (const auto& b : plan) out.push_back(b.birth_versions);
  return out;
}

// Gives three outcomes: no checkpoint to resume, a checkpoint whose shards and entries agree, or
// an error. A damaged or mismatched checkpoint is never reported as absent, so a caller can tell
// it from a fresh start.
Result<std::optional<DrainRemoteState>, BuildError> load_drain_remote_checkpoint(const table::SupertableInner& hidden) {
  auto docs = pending_documents_of(hidden);
  if (!docs) return unexpected(BuildError::store(std::move(docs).error()));
  auto found = std::find_if(docs->begin(), docs->end(), [](const auto& d) { return !is_pin(d); });
  if (found == docs->end()) {
    if (!docs->empty()) log::debug(kTarget, "drain: ignoring foreign repack upload pin in slow-CAS pending state");
    return std::optional<DrainRemoteState>{};
  }
  auto& pending = *found;
  auto c = decode_drain_remote_checkpoint(pending.metadata);
  if (!c) return unexpected(BuildError::store(fmt::format("drain remote checkpoint decode: {}", c.error())));
  if (c->schema != kDrainCheckpointSchema)
    return unexpected(BuildError::store(
        fmt::format("drain remote checkpoint schema {} != supported {}", c->schema, kDrainCheckpointSchema)));
  // Equal counts rule out entries that no shard accounts for, and the loop after it rules out
  // shards without an entry. With distinct ids the two checks pair them one to one: three shards
  // beside two entries fail here, while two shards beside two entries with one foreign id fail in
  // the loop.
  if (pending.entries.size() != c->completed_shards.size())
    return unexpected(BuildError::store(fmt::format("drain slow-CAS has {} pending entries for {} completed shards",
                                                    pending.entries.size(), c->completed_shards.size())));
  for (const auto& s : c->completed_shards)
    if (std::none_of(pending.entries.begin(), pending.entries.end(),
                     [&](const auto& e) { return e->superfile_id.to_string() == s.superfile_id; }))
      return unexpected(BuildError::store("drain slow-CAS checkpoint references a missing pending entry"));
  // The entries are moved out of the local document list, which is not used again.
  return std::optional<DrainRemoteState>(DrainRemoteState{std::move(*c), std::move(pending.entries)});
}

Result<void, BuildError> save_drain_remote_checkpoint(const std::shared_ptr<table::SupertableInner>& hidden,
                                                      const DrainRemoteState& state) {
  // Encoded once, before the edit, so the metadata and the entries come from the same state.
  PendingDocument mine{encode_drain_remote_checkpoint(state.checkpoint), state.entries, slow_vector_state::pending_now_ms()};
  return edit_pending(hidden, [&](std::vector<PendingDocument>& docs, const manifest::EntryList&) {
    // Dropping the old checkpoint and adding the new one in a single edit keeps at most one in the
    // list. The document is copied in, so the edit gives the same result if it is run again.
    std::erase_if(docs, [](const auto& d) { return !is_pin(d); });
    docs.push_back(mine);
  });
}

Result<void, BuildError> clear_drain_checkpoint(const std::shared_ptr<table::SupertableInner>& hidden) {
  return edit_pending(hidden, [](std::vector<PendingDocument>& docs, const manifest::EntryList&) {
    // With no checkpoint in the list nothing is erased, so clearing twice is harmless to the pins.
    std::erase_if(docs, [](const auto& d) { return !is_pin(d); });
  });
}

std::vector<uint8_t> upload_pin_metadata() {
  const std::string text = fmt::format(R"({{"schema":{}}})", kUploadPinSchema);
  return {text.begin(), text.end()};
}

Result<void, BuildError> pin_uploaded_superfiles(const std::shared_ptr<table::SupertableInner>& hidden,
                                                 manifest::EntryList superfiles) {
  // Unlike saving a checkpoint, this only appends: pins of other upload sets and a drain's
  // checkpoint stay as they are.
  PendingDocument pin{upload_pin_metadata(), std::move(superfiles), slow_vector_state::pending_now_ms()};
  return edit_pending(hidden, [&](std::vector<PendingDocument>& docs, const manifest::EntryList&) { docs.push_back(pin); });
}

BuildError unpin_after_failed_publish(BuildError failure, const std::shared_ptr<table::SupertableInner>& hidden,
                                      const manifest::EntryList& pinned) {
  const auto ids = ids_of(pinned);
  auto r = edit_pending(hidden, [&](std::vector<PendingDocument>& docs, const manifest::EntryList&) {
    // The pin is found by its exact set of superfile ids, since other pins may stand in the list.
    // A pin holding {a, b} is not matched by {a}. At most one document is removed, and none if the
    // pin is already gone.
    auto it = std::find_if(docs.begin(), docs.end(), [&](const auto& d) { return is_pin(d) && ids_of(d.entries) == ids; });
    if (it != docs.end()) docs.erase(it);
  });
  // A failed unpin is only logged, so the caller still gets the publish error that matters. The
  // pin then stays in the pending list.
  if (!r) log::debug(kTarget, fmt::format("split upload unpin after failed publish: {}", r.error().to_string()));
  return failure;
}

Result<void, BuildError> publish_pinned(const std::shared_ptr<table::SupertableInner>& hidden,
                                        writer::CommitListMetadata metadata, writer::SuperfilePublishBatch batch,
                                        writer::CommitGuard guard) {
  // Copied before the batch is moved into the publish, because the same entries are needed again
  // to find the pin on failure.
  const manifest::EntryList pinned = batch.entries;
  // A commit that lands drops the pin itself: its entries are listed then.
  KORVEL_TRY(pin_uploaded_superfiles(hidden, pinned));
  // Reached only with the pin recorded: if pinning fails, the function returns before the publish
  // starts and there is nothing to unpin.
  auto r = writer::persist_superfile_publish_batch(hidden, std::move(metadata), std::move(batch), std::move(guard));
  if (!r) return unexpected(unpin_after_failed_publish(std::move(r).error(), hidden, pinned));
  return {};
}

}  // namespace korvel::supertable::drain
