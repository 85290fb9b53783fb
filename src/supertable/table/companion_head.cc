#include "supertable/table/companion_head.h"

#include "storage/prefixed_storage_provider.h"
#include "supertable/manifest/list/list_codec.h"
#include "supertable/manifest/part/content_hash.h"
#include "supertable/slow_vector_state/blob_store.h"
#include "supertable/table/companion_options.h"

namespace korvel::supertable::table {

namespace {

using Storage = std::shared_ptr<storage::StorageProvider>;

// The objects of the vector state a list names; none when the list names none.
struct Named {
  std::optional<std::string> state, section;
};
Named named_objects(const manifest::list::ManifestDto& dto) {
  if (!dto.slow_vector_state_uri || !dto.slow_vector_state_content_hash) return {};
  return {dto.slow_vector_state_uri, dto.slow_vector_state_centroids_uri};
}

// The state and the section's last stripe, read side by side on korvel-io.
struct NamedReads {
  std::optional<runtime_bridge::JoinHandle<Result<Bytes, slow_vector_state::SlowVectorStateError>>> state;
  std::optional<runtime_bridge::JoinHandle<Result<storage::TailBytes, storage::StorageError>>> tail;
};
NamedReads start_named(const Storage& storage, const Named& named) {
  NamedReads r;
  if (named.section)
    r.tail.emplace(runtime_bridge::spawn([storage, uri = *named.section] {
      return storage->tail(uri, slow_vector_state::BLOB_STRIPE_BYTES);
    }));
  r.state.emplace(runtime_bridge::spawn([storage, uri = *named.state] {
    return slow_vector_state::fetch_blob_striped(*storage, uri, slow_vector_state::BLOB_STRIPE_BYTES);
  }));
  return r;
}
void finish_named(NamedReads& r, const Named& named, CompanionHead::Got& g) {
  if (r.state) {
    auto joined = r.state->join();
    // A task that did not run leaves the state to the open, which reads it itself.
    if (joined) g.state.emplace(CompanionHead::State{*named.state, std::move(*joined)});
  }
  if (r.tail)
    if (auto joined = r.tail->join()) g.section.emplace(CompanionHead::Section{*named.section, std::move(*joined)});
}

// The list decoded as the companion's options decode it; none when they cannot be built
// or the list does not decode (the open then decodes it and says why).
void decode_list(const std::shared_ptr<const options::SupertableOptions>& table, const std::string& prefix,
                 manifest::list::ManifestDto dto, CompanionHead::Got& g) {
  if (!table) return;
  auto copts = build_vector_index_options(*table, nullptr, prefix, CompanionDefaults::from_options(*table));
  if (!copts) return;
  auto decoded = manifest::list::list_from_dto(std::move(dto), copts->legacy_names(),
                                               manifest::list::ListDecodeOptions{copts->vector_settings.fine_nprobe_floor});
  if (!decoded) return;
  g.decoded = std::make_shared<const manifest::list::Manifest>(std::move(*decoded));
  g.decoded_with = std::make_shared<const options::SupertableOptions>(std::move(*copts));
}

CompanionHead::Got read_head(const Storage& storage, bool pass, const std::string& prefix,
                             const std::shared_ptr<const options::SupertableOptions>& table) {
  CompanionHead::Got g;
  g.read_at = std::chrono::steady_clock::now();
  g.pointer = manifest::read_pointer(*storage);
  if (!g.pointer || !*g.pointer) return g;
  std::optional<runtime_bridge::JoinHandle<Result<wal::WalListing, wal::WalStoreError>>> listing;
  if (pass) listing.emplace(runtime_bridge::spawn([storage] { return wal::WalStore(storage).list_all(); }));
  const auto& pointer = (**g.pointer).pointer;
  g.list.emplace(storage->get(pointer.manifest_uri));
  // Only the bytes the pointer commits are read further.
  if (*g.list && manifest::part::ContentHash::of((*g.list)->bytes.span()) == pointer.content_hash)
    if (auto dto = manifest::list::parse_dto((*g.list)->bytes.span())) {
      const Named named = named_objects(*dto);
      NamedReads reads;
      if (named.state) reads = start_named(storage, named);
      decode_list(table, prefix, std::move(*dto), g);
      finish_named(reads, named, g);
    }
  if (listing)
    if (auto joined = listing->join()) g.listed.emplace(std::move(*joined));
  return g;
}

}  // namespace

std::shared_ptr<CompanionHead> CompanionHead::start(const Storage& table_storage, std::string prefix, bool pass,
                                                    std::shared_ptr<const options::SupertableOptions> table) {
  Storage storage = storage::PrefixedStorageProvider::create(table_storage, prefix);
  std::shared_ptr<CompanionHead> h(new CompanionHead(prefix, storage));
  h->pending_.emplace(runtime_bridge::spawn([storage, pass, prefix, table = std::move(table)] {
    return read_head(storage, pass, prefix, table);
  }));
  return h;
}

void CompanionHead::confirm() {
  std::lock_guard l(mu_);
  if (!pending_ || confirming_) return;
  confirming_.emplace(runtime_bridge::spawn([storage = storage_] {
    Confirmed c;
    c.read_at = std::chrono::steady_clock::now();
    c.pointer = manifest::read_pointer(*storage);
    return c;
  }));
}

namespace {
// Whether two reads of a pointer found the same state (both none included).
bool same_pointer(const CompanionHead::PointerReadResult& a, const CompanionHead::PointerReadResult& b) {
  if (!a || !b) return false;
  if (!*a || !*b) return !*a && !*b;
  return (**a).pointer == (**b).pointer;
}
}  // namespace

std::optional<CompanionHead::Got> CompanionHead::wait() {
  std::lock_guard l(mu_);
  if (!pending_) return std::nullopt;
  auto joined = pending_->join();
  pending_.reset();
  std::optional<runtime_bridge::JoinHandle<Confirmed>> confirming = std::move(confirming_);
  confirming_.reset();
  if (!joined) return std::nullopt;
  if (confirming) {
    auto again = confirming->join();
    if (!again || !same_pointer(joined->pointer, again->pointer)) return std::nullopt;
    joined->read_at = again->read_at;  // the state stands as of the second read
  }
  return std::move(*joined);
}

}  // namespace korvel::supertable::table
