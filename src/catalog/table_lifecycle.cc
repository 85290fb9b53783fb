// Creating, opening, dropping and listing the tables of a connection.
#include <arrow/type.h>

#include <chrono>


#include "catalog/connection.h"
#include "catalog/names.h"
#include "catalog/opening_table.h"
#include "catalog/purge.h"
#include "catalog/remote/remote_catalog.h"
#include "supertable/manifest/list/list_codec.h"
#include "runtime_bridge.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/table/companion_head.h"
#include "supertable/table/companion_options.h"
#include "supertable/wal/wal_store.h"
#include "supertable/schema/schema_error.h"
#include "supertable/schema/sql_names.h"
#include "utils/log.h"
#include "catalog/log_target.h"

namespace korvel::catalog {
namespace {

using supertable::manifest::ManifestSnapshot;
using supertable::manifest::SnapshotPtr;
using table::SharedTable;

KorvelError in_context(KorvelError e, std::string_view op, std::string_view name) {
  return std::move(e).with_context(op, name);
}

Result<void, KorvelError> check_unique_fields(const arrow::Schema& schema) {
  std::vector<std::string> names;
  for (const auto& f : schema.fields()) {
    KORVEL_TRY(check_column_name_free(f->name()));
    names.push_back(f->name());
  }
  if (auto clash = supertable::schema::case_collision(names)) {
    using supertable::schema::SchemaError;
    if (clash->first == clash->second)
      return unexpected(error::to_korvel(SchemaError::duplicate_column(clash->first)));
    return unexpected(
        error::to_korvel(SchemaError::invalid(supertable::schema::case_collision_text(clash->second, clash->first))));
  }
  return {};
}

std::shared_ptr<std::mutex> gate_of(StorageStore& s, std::string_view name) {
  std::lock_guard l(s.gates_mu);
  auto& g = s.gates[std::string(name)];
  if (!g) g = std::make_shared<std::mutex>();
  return g;
}

// The cached handle of `name` while it is live; a handle whose table was dropped behind
// it is evicted.
std::optional<Handle> live_handle(StorageStore& s, std::string_view name) {
  std::lock_guard l(s.handles_mu);
  auto it = s.handles.find(std::string(name));
  if (it == s.handles.end()) return std::nullopt;
  if (it->second.inner()->pointer_deleted()) {
    s.handles.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void remember_handle(StorageStore& s, std::string_view name, Handle h) {
  std::lock_guard l(s.handles_mu);
  s.handles.insert_or_assign(std::string(name), std::move(h));
}

// The table's commit pointer and manifest list as they stand, read once for the open
// (which starts from them) and for the settings below; none when either is unreadable.
// With open-time recovery, the write-ahead log is listed beside the list's read (after
// the pointer's, so every mutation the snapshot holds is in the listing). With the
// companion's prefix the catalog entry records, the companion's reads go out now, beside
// the pointer's.
std::optional<Handle::Head> read_head(const supertable::options::SupertableOptions& options,
                                      const std::optional<std::string>& companion_prefix) {
  if (!options.storage) return std::nullopt;
  std::shared_ptr<supertable::table::CompanionHead> companion;
  if (companion_prefix)
    companion = supertable::table::CompanionHead::start(
        options.storage, *companion_prefix, bool(options.open_recovery),
        std::make_shared<const supertable::options::SupertableOptions>(options));
  const auto read_at = std::chrono::steady_clock::now();
  auto pointer = supertable::manifest::read_pointer(*options.storage);
  if (!pointer || !*pointer) return std::nullopt;
  using Listed = Result<supertable::wal::WalListing, supertable::wal::WalStoreError>;
  std::optional<runtime_bridge::JoinHandle<Listed>> listing;
  if (options.open_recovery)
    listing.emplace(runtime_bridge::spawn([storage = options.storage] {
      return supertable::wal::WalStore(storage).list_all();
    }));
  auto got = options.storage->get((*pointer)->pointer.manifest_uri);
  std::shared_ptr<const Listed> listed;
  if (listing)
    if (auto joined = listing->join()) listed = std::make_shared<const Listed>(std::move(*joined));
  if (!got) return std::nullopt;
  return Handle::Head{std::move((*pointer)->pointer), std::move(got->bytes), read_at, nullptr, std::move(listed),
                      std::move(companion)};
}

// Whether the log holds no mutation document: nothing for open-time recovery to finish,
// so nothing the first answer could miss while the rest of the open runs behind it.
bool log_holds_no_mutation(const Handle::Head& head) {
  return head.listing && *head.listing && (*head.listing)->docs.empty();
}

// The seed and codec a table's schema document records for its vector columns win over
// the declaration rebuilt from the catalog entry (which records neither): a table
// created with other values must reopen with them. Any failure here leaves the
// declaration as it is; the open itself then reports what is wrong.
index_spec::IndexSpec with_recorded_vector_settings(index_spec::IndexSpec spec,
                                                    const supertable::manifest::list::Manifest* list) {
  if (spec.vector_fields.empty() || !list || !list->schema) return spec;
  for (auto& v : spec.vector_fields) {
    const auto* field = list->schema->find(v.column);
    if (!field || !field->index || !field->index->vector()) continue;
    v.seed = field->index->vector()->rot_seed;
    v.codec = field->index->vector()->rerank_codec;
  }
  return spec;
}

// The companion prefix the entry records for a vector table, when it has the form its
// creation gives one (the document is not trusted: nothing else becomes a key).
std::optional<std::string> companion_hint(const manifest::TableEntry& entry, const index_spec::IndexSpec& spec) {
  if (spec.vector_fields.empty() || !entry.vector_index_prefix ||
      !supertable::table::is_companion_prefix(*entry.vector_index_prefix))
    return std::nullopt;
  return entry.vector_index_prefix;
}

bool vector_settings_differ(const index_spec::IndexSpec& a, const index_spec::IndexSpec& b) {
  for (size_t i = 0; i < a.vector_fields.size() && i < b.vector_fields.size(); ++i)
    if (a.vector_fields[i].seed != b.vector_fields[i].seed || a.vector_fields[i].codec != b.vector_fields[i].codec)
      return true;
  return false;
}

// Deletes the table's objects and, on a local catalog, whatever else of it the disk holds.
Result<void, KorvelError> purge(ConnectionInner& c, std::string_view name, std::string_view location) {
  KORVEL_TRY(purge_location(*c.storage->provider, name, location, c.purge_concurrency));
  if (const auto* local = std::get_if<uri::LocalFs>(&c.backend.value)) remove_local_remains(local->root, location);
  return {};
}

}  // namespace

// ---- create ----

namespace {

Result<SharedTable, KorvelError> create_in_memory(ConnectionInner& c, std::string_view name,
                                                 std::shared_ptr<arrow::Schema> schema, const index_spec::IndexSpec& spec) {
  KORVEL_TRY_ASSIGN(auto options, build_options(std::move(schema), spec, nullptr, c.memory_budget, c.config.get()));
  auto created = Handle::create(options);
  if (!created) return unexpected(supertable::error::to_korvel(created.error()));
  std::lock_guard l(c.memory->mu);
  if (!c.memory->tables.emplace(std::string(name), *created).second)
    return unexpected(KorvelError::already_exists(std::string(name)));
  log::info(kTarget, "created table", {{"table", std::string(name)}, {"backend", "memory"}});
  return SharedTable::from_local(std::move(*created));
}

// Removes a brand-new location that no catalog entry names; a failure is only logged,
// since nothing can reach the objects left behind.
void discard_location(ConnectionInner& c, std::string_view name, std::string_view location) {
  auto purged = purge(c, name, location);
  if (!purged)
    log::warn(kTarget, "could not remove the storage of a failed create",
              {{"table", std::string(name)}, {"location", std::string(location)}, {"error", purged.error().to_string()}});
}

Result<SharedTable, KorvelError> create_in_storage(ConnectionInner& c, std::string_view name,
                                                  std::shared_ptr<arrow::Schema> schema, const index_spec::IndexSpec& spec) {
  StorageStore& s = *c.storage;
  KORVEL_TRY_ASSIGN(auto read, manifest::read_catalog(*s.provider));
  if (read.body.tables.contains(std::string(name))) return unexpected(KorvelError::already_exists(std::string(name)));
  const std::string location = unique_location(name);
  manifest::TableEntry entry;
  entry.location = location;
  KORVEL_TRY_ASSIGN(entry.schema_ipc, manifest::schema_to_ipc(*schema));
  spec.record_into(entry);
  entry.created_at_unix = now_unix();

  // The declarations are checked before anything exists under the location: building a
  // provider may already create its directory.
  KORVEL_TRY_ASSIGN(auto options, build_options(std::move(schema), spec, nullptr, c.memory_budget, c.config.get()));
  KORVEL_TRY_ASSIGN(options.storage,
                    backend_to_provider(c.backend.join(location), c.options, c.usage_meter, c.gcp_credential, c.simulated_requests));
  options.refresh_policy = c.options.refresh_policy;
  if (auto cached = attach_disk_cache(options, c.options, *c.config, name); !cached) {
    discard_location(c, name, location);
    return unexpected(std::move(cached).error());
  }
  auto created = Handle::create(options);
  if (!created) {
    discard_location(c, name, location);
    return unexpected(supertable::error::to_korvel(created.error()));
  }
  if (!spec.vector_fields.empty()) entry.vector_index_prefix = supertable::table::recorded_companion_prefix(*created->current());
  auto gate = gate_of(s, name);
  std::lock_guard held(*gate);
  auto committed = manifest::commit_catalog(
      *s.provider,
      [&](manifest::CatalogBody& body) -> Result<void, KorvelError> {
        if (body.tables.contains(std::string(name))) return unexpected(KorvelError::already_exists(std::string(name)));
        body.tables.emplace(std::string(name), entry);
        return {};
      },
      c.commit_policy);
  if (!committed) {
    discard_location(c, name, location);
    return unexpected(std::move(committed).error());
  }
  remember_handle(s, name, *created);
  log::info(kTarget, "created table", {{"table", std::string(name)}, {"location", location}});
  return SharedTable::from_local(std::move(*created));
}

}  // namespace

Result<SharedTable, KorvelError> Connection::create_table(std::string_view name, std::shared_ptr<arrow::Schema> schema,
                                                         index_spec::IndexSpec indexes) const {
  if (!valid_table_name(name)) return unexpected(in_context(invalid_table_name(name), "create_table", name));
  if (!schema) return unexpected(in_context(KorvelError::invariant("create_table without a schema"), "create_table", name));
  KORVEL_TRY(check_unique_fields(*schema));
  if (auto ok = index_spec::check_analyzers(indexes); !ok)
    return unexpected(in_context(std::move(ok).error(), "create_table", name));
  if (auto ok = index_spec::check_vector_columns(indexes); !ok)
    return unexpected(in_context(std::move(ok).error(), "create_table", name));
  auto made = inner_->remote   ? inner_->remote->create_table(name, std::move(schema), indexes)
              : inner_->memory ? create_in_memory(*inner_, name, std::move(schema), indexes)
                               : create_in_storage(*inner_, name, std::move(schema), indexes);
  if (!made) return unexpected(in_context(std::move(made).error(), "create_table", name));
  return made;
}

// ---- open ----

namespace {

// What an open of one table starts from, read under its name's gate: the options its
// handle is built with, the catalog entry's schema, and the table's pointer and list as
// they stand (none when unreadable: the open then reads them itself and says why).
struct OpenPlan {
  supertable::options::SupertableOptions options;
  std::shared_ptr<arrow::Schema> schema;
  std::optional<Handle::Head> head;
  // The head's list, checked against its pointer and decoded as `options` decode it (a
  // vector table's, read for its recorded settings): the open does not decode it again.
  std::shared_ptr<const supertable::manifest::list::Manifest> decoded;
};

// `with_head`: read the pointer and list for any table (a vector table's are read
// always, for its recorded settings).
Result<OpenPlan, KorvelError> plan_open(ConnectionInner& c, std::string_view name, bool with_head) {
  KORVEL_TRY_ASSIGN(auto read, manifest::read_catalog(*c.storage->provider));
  auto it = read.body.tables.find(std::string(name));
  if (it == read.body.tables.end()) return unexpected(KorvelError::not_found(std::string(name)));
  const manifest::TableEntry& entry = it->second;
  KORVEL_TRY(check_location(name, entry.location));
  KORVEL_TRY_ASSIGN(auto schema, manifest::schema_from_ipc(entry.schema_ipc));
  KORVEL_TRY_ASSIGN(auto spec, index_spec::IndexSpec::from_entry(name, entry));
  KORVEL_TRY_ASSIGN(auto provider,
                    backend_to_provider(c.backend.join(entry.location), c.options, c.usage_meter, c.gcp_credential, c.simulated_requests));
  KORVEL_TRY_ASSIGN(auto options, build_options(schema, spec, provider, c.memory_budget, c.config.get()));
  std::optional<Handle::Head> head;
  if (with_head || !spec.vector_fields.empty()) head = read_head(options, companion_hint(entry, spec));
  std::shared_ptr<const supertable::manifest::list::Manifest> decoded;
  if (!spec.vector_fields.empty()) {
    if (head)
      if (auto d = ManifestSnapshot::decode_list(head->pointer, head->list, options)) decoded = std::move(*d);
    auto recorded = with_recorded_vector_settings(spec, decoded.get());
    if (vector_settings_differ(recorded, spec)) {
      KORVEL_TRY_ASSIGN(auto rebuilt, build_options(schema, recorded, provider, c.memory_budget, c.config.get()));
      if (!ManifestSnapshot::same_list_decode(options, rebuilt)) decoded.reset();
      options = std::move(rebuilt);
    }
  }
  KORVEL_TRY(attach_disk_cache(options, c.options, *c.config, name));
  options.refresh_policy = c.options.refresh_policy;
  return OpenPlan{std::move(options), std::move(schema), std::move(head), std::move(decoded)};
}

Result<Handle, KorvelError> open_now(StorageStore& s, std::string_view name, OpenPlan plan) {
  if (plan.head && !plan.head->preview && plan.decoded) {
    auto options = std::make_shared<const supertable::options::SupertableOptions>(plan.options);
    if (auto p = ManifestSnapshot::load_list_only(plan.head->pointer, plan.decoded, options->storage, options))
      plan.head->preview = *p;
  }
  auto opened = Handle::open(plan.options, std::move(plan.head));
  if (!opened) return unexpected(supertable::error::to_korvel(opened.error()));
  remember_handle(s, name, *opened);
  return std::move(*opened);
}

// The open of `name` still finishing, if any. A finished one is settled here: its
// handle joins the cache, and a failed one is dropped (the next open starts afresh).
std::shared_ptr<const table::PendingOpen> pending_open(StorageStore& s, std::string_view name) {
  std::shared_ptr<const table::PendingOpen> p;
  {
    std::lock_guard l(s.handles_mu);
    auto it = s.opening.find(std::string(name));
    if (it == s.opening.end()) return nullptr;
    p = it->second;
  }
  if (!p->finished()) return p;
  auto done = p->wait();
  std::lock_guard l(s.handles_mu);
  auto it = s.opening.find(std::string(name));
  if (it == s.opening.end() || it->second != p) return nullptr;  // settled or dropped meanwhile
  s.opening.erase(it);
  if (done && !done->inner()->pointer_deleted()) s.handles.insert_or_assign(std::string(name), *done);
  return nullptr;
}

Result<Handle, KorvelError> open_from_storage(ConnectionInner& c, std::string_view name) {
  StorageStore& s = *c.storage;
  if (auto h = live_handle(s, name)) return *h;
  if (auto p = pending_open(s, name))
    if (auto h = p->wait()) return *h;
  auto gate = gate_of(s, name);
  std::lock_guard held(*gate);
  if (auto h = live_handle(s, name)) return *h;
  KORVEL_TRY_ASSIGN(auto plan, plan_open(c, name, false));
  return open_now(s, name, std::move(plan));
}

// Starts the open's tail on korvel-io once the pointer and list are read and checked and
// the log holds no mutation document; with either unreadable or refused, the open runs
// now and fails as it always has, and with a document in the log (finished or not) it
// runs now too, so that open_table returns with recovery done.
Result<SharedTable, KorvelError> open_ahead(ConnectionInner& c, std::string_view name, OpenPlan plan) {
  StorageStore& s = *c.storage;
  auto options = std::make_shared<const supertable::options::SupertableOptions>(plan.options);
  SnapshotPtr preview;
  if (plan.head && log_holds_no_mutation(*plan.head)) {
    auto p = plan.decoded
                 ? ManifestSnapshot::load_list_only(plan.head->pointer, plan.decoded, options->storage, options)
                 : ManifestSnapshot::load_list_only(plan.head->pointer, plan.head->list, options->storage, options);
    if (p) preview = *p;
  }
  if (!preview) {
    KORVEL_TRY_ASSIGN(auto handle, open_now(s, name, std::move(plan)));
    return SharedTable::from_local(std::move(handle));
  }
  plan.head->preview = preview;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto job = runtime_bridge::spawn([options, head = std::move(*plan.head), done,
                                    name = std::string(name)]() -> Result<Handle, KorvelError> {
    auto opened = Handle::open(*options, head);
    done->store(true, std::memory_order_release);
    if (!opened) return unexpected(in_context(supertable::error::to_korvel(opened.error()), "open_table", name));
    return std::move(*opened);
  });
  auto pending = std::make_shared<const table::PendingOpen>(std::move(job), preview, done, plan.schema,
                                                            options->id_column);
  {
    std::lock_guard l(s.handles_mu);
    s.opening.insert_or_assign(std::string(name), pending);
  }
  return SharedTable(std::make_shared<const table::OpeningTable>(std::move(pending)));
}

Result<SharedTable, KorvelError> open_shared(ConnectionInner& c, std::string_view name) {
  StorageStore& s = *c.storage;
  auto reuse = [&]() -> std::optional<SharedTable> {
    if (auto h = live_handle(s, name)) return SharedTable::from_local(*h);
    if (auto p = pending_open(s, name)) return SharedTable(std::make_shared<const table::OpeningTable>(p));
    return std::nullopt;
  };
  if (auto t = reuse()) return *t;
  auto gate = gate_of(s, name);
  std::lock_guard held(*gate);
  if (auto t = reuse()) return *t;
  KORVEL_TRY_ASSIGN(auto plan, plan_open(c, name, true));
  return open_ahead(c, name, std::move(plan));
}

}  // namespace

Result<Handle, KorvelError> Connection::open_table_handle(std::string_view name) const {
  log::debug(kTarget, "opening table", {{"table", std::string(name)}});
  if (inner_->remote)
    return unexpected(in_context(KorvelError::backend("internal: no local table handle for a remote connection"),
                                 "open_table", name));
  if (inner_->memory) {
    std::lock_guard l(inner_->memory->mu);
    auto it = inner_->memory->tables.find(std::string(name));
    if (it == inner_->memory->tables.end())
      return unexpected(in_context(KorvelError::not_found(std::string(name)), "open_table", name));
    return it->second;
  }
  auto opened = open_from_storage(*inner_, name);
  if (!opened) return unexpected(in_context(std::move(opened).error(), "open_table", name));
  return opened;
}

Result<SharedTable, KorvelError> Connection::open_table(std::string_view name) const {
  if (inner_->remote) {
    auto opened = inner_->remote->open_table(name);
    if (!opened) return unexpected(in_context(std::move(opened).error(), "open_table", name));
    return opened;
  }
  if (inner_->memory) {
    KORVEL_TRY_ASSIGN(auto handle, open_table_handle(name));
    return SharedTable::from_local(std::move(handle));
  }
  log::debug(kTarget, "opening table", {{"table", std::string(name)}});
  auto opened = open_shared(*inner_, name);
  if (!opened) return unexpected(in_context(std::move(opened).error(), "open_table", name));
  return opened;
}

// ---- drop, list, schema ----

Result<void, KorvelError> Connection::drop_table(std::string_view name, bool purge) const {
  log::info(kTarget, "dropping table", {{"table", std::string(name)}, {"purge", purge ? "true" : "false"}});
  if (inner_->remote) {
    auto dropped = inner_->remote->drop_table(name, purge);
    if (!dropped) return unexpected(in_context(std::move(dropped).error(), "drop_table", name));
    return {};
  }
  if (inner_->memory) {
    std::lock_guard l(inner_->memory->mu);
    inner_->memory->tables.erase(std::string(name));
    return {};
  }
  StorageStore& s = *inner_->storage;
  auto gate = gate_of(s, name);
  std::lock_guard held(*gate);
  std::shared_ptr<const table::PendingOpen> unfinished;  // waited for once the lock is released
  {
    std::lock_guard l(s.handles_mu);
    s.handles.erase(std::string(name));
    if (auto it = s.opening.find(std::string(name)); it != s.opening.end()) {
      unfinished = std::move(it->second);
      s.opening.erase(it);
    }
  }
  std::optional<std::string> location;
  auto committed = manifest::commit_catalog(
      *s.provider,
      [&](manifest::CatalogBody& body) -> Result<void, KorvelError> {
        auto it = body.tables.find(std::string(name));
        if (it == body.tables.end()) return {};
        location = it->second.location;
        body.tables.erase(it);
        return {};
      },
      inner_->commit_policy);
  if (!committed) return unexpected(in_context(std::move(committed).error(), "drop_table", name));
  if (purge && location) {
    auto purged = catalog::purge(*inner_, name, *location);
    if (!purged) return unexpected(in_context(std::move(purged).error(), "drop_table", name));
  }
  return {};
}

Result<std::vector<std::string>, KorvelError> Connection::list_tables() const {
  if (inner_->remote) return inner_->remote->list_tables();
  std::vector<std::string> names;
  if (inner_->memory) {
    std::lock_guard l(inner_->memory->mu);
    for (const auto& [name, _] : inner_->memory->tables) names.push_back(name);
    return names;
  }
  KORVEL_TRY_ASSIGN(auto read, manifest::read_catalog(*inner_->storage->provider));
  for (const auto& [name, _] : read.body.tables) names.push_back(name);
  return names;
}

Result<supertable::schema::TableSchema, KorvelError> Connection::schema(std::string_view name) const {
  if (inner_->remote)
    return unexpected(in_context(
        KorvelError::backend("the schema document is not available over a hosted connection yet"), "schema", name));
  KORVEL_TRY_ASSIGN(auto handle, open_table_handle(name));
  auto schema = handle.current()->table_schema();
  if (!schema) return unexpected(in_context(KorvelError::invariant("a table without a schema"), "schema", name));
  return *schema;
}

}  // namespace korvel::catalog
