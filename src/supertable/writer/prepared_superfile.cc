#include "supertable/writer/prepared_superfile.h"

#include <fmt/format.h>

#include "superfile/format/footer/footer.h"
#include "superfile/reader/physical_columns.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/open_ranges.h"
#include "supertable/writer/superfile_summaries.h"
#include "supertable/writer/term_contribution.h"
#include "supertable/writer/upload.h"
#include "runtime_bridge.h"
#include "supertable/superseded/upload_registry.h"
#include "utils/quoted.h"

namespace korvel::supertable::writer {

namespace {

std::string kv_keys_of(const Bytes& bytes) {
  std::string out = "[";
  if (auto kv = superfile::format::footer::read_kv_metadata(std::span<const uint8_t>(bytes.data(), bytes.size()))) {
    bool first = true;
    for (const auto& [k, _] : *kv) {
      if (!first) out += ", ";
      first = false;
      out += ::korvel::utils::quoted(k);
    }
  }
  return out + "]";
}

// Which byte-view copies a new superfile gets, from the table options.
void assign_copies(const options::SupertableOptions& o, const SuperfileUri& uri, const Bytes& bytes,
                   PreparedSuperfile& p) {
  if (o.storage && o.disk_cache) {
    if (o.warm_disk_cache_on_commit) p.disk_cache_insert.emplace(uri, bytes);
  } else {
    p.pending_store_insert.emplace(uri, bytes);
  }
}

}  // namespace

superfile::builder::VectorLayout read_vector_layout_from_bytes(const ShardOutput& shard) {
  auto kv = superfile::format::footer::read_kv_metadata(std::span<const uint8_t>(shard.bytes.data(), shard.bytes.size()));
  if (!kv) return superfile::builder::VectorLayout::Ivf;
  return superfile::reader::vector_layout_from_kv(*kv);
}

namespace {

// The data object's put, started on korvel-io while the preparation goes on; always
// awaited before the preparation returns, so no write outlives it. Its registration is
// taken before the write and handed to the prepared superfile when the write lands; a
// failed write, or a preparation that fails, drops it with this object.
class EarlyPut {
 public:
  EarlyPut(std::shared_ptr<storage::StorageProvider> storage, std::string key, Bytes bytes, uint64_t limit)
      : hold_(std::make_shared<const superseded::UploadLease>(storage, key)),
        put_(runtime_bridge::spawn([s = std::move(storage), k = std::move(key), b = std::move(bytes), limit] {
          return put_new_superfile_bytes(s, k, b, limit);
        })) {}
  EarlyPut(const EarlyPut&) = delete;
  EarlyPut& operator=(const EarlyPut&) = delete;
  ~EarlyPut() {
    if (!joined_) (void)put_.join();
  }
  // The registration when the object is written and durable; none when the write
  // failed (the commit then writes it again under its own registration).
  superseded::UploadLeasePtr join() {
    joined_ = true;
    auto r = put_.join();
    if (r && *r) return std::move(hold_);
    hold_.reset();
    return nullptr;
  }

 private:
  superseded::UploadLeasePtr hold_;
  runtime_bridge::JoinHandle<Result<void, CommitError>> put_;
  bool joined_ = false;
};

using ReaderPtr = std::shared_ptr<superfile::reader::SuperfileReader>;

Result<ReaderPtr, BuildError> open_for_summary(const Bytes& bytes, bool verify) {
  auto reader = superfile::reader::SuperfileReader::open_with(bytes, verify);
  if (!reader)
    return unexpected(BuildError::store(fmt::format("opening superfile for summary: {}", reader.error().to_string())));
  return std::move(*reader);
}

// The checksum pass over the whole superfile, run on korvel-io beside the summaries and
// the term walk, which read the same bytes unverified meanwhile: nothing they produce is
// kept unless the checksums hold. Always awaited before the preparation returns.
class VerifyBeside {
 public:
  explicit VerifyBeside(Bytes bytes)
      : open_(runtime_bridge::spawn([b = std::move(bytes)] { return open_for_summary(b, true); })) {}
  VerifyBeside(const VerifyBeside&) = delete;
  VerifyBeside& operator=(const VerifyBeside&) = delete;
  ~VerifyBeside() {
    if (!joined_) (void)open_.join();
  }
  Result<ReaderPtr, BuildError> join() {
    joined_ = true;
    auto r = open_.join();
    if (!r) return unexpected(BuildError::store(fmt::format("opening superfile for summary: {}", r.error().message)));
    return std::move(*r);
  }

 private:
  runtime_bridge::JoinHandle<Result<ReaderPtr, BuildError>> open_;
  bool joined_ = false;
};

Result<std::optional<PreparedSuperfile>, BuildError> prepare_impl(const table::SupertableInner& table,
                                                                  const manifest::ManifestSnapshot& snapshot,
                                                                  ShardOutput shard, std::optional<std::string> stem,
                                                                  std::optional<manifest::Uuid> fixed_id,
                                                                  bool upload_early, size_t walk_threads) {
  if (shard.n_rows == 0) return std::nullopt;  // an empty shard yields no superfile and no object
  const auto& opts = *table.options();
  PreparedSuperfile p;
  const SuperfileUri uri{fixed_id ? *fixed_id : manifest::Uuid::new_v4()};
  auto entry = std::make_shared<manifest::SuperfileEntry>();
  entry->uri = uri;
  entry->stem = std::move(stem);
  // The object's key is known now: its write and syncs run on korvel-io while the
  // summaries and the term-index walk (the longest step left) are computed.
  std::optional<EarlyPut> early;
  if (opts.storage && upload_early)
    early.emplace(opts.storage, entry->storage_path(), shard.bytes, opts.multipart_threshold_bytes);

  // A lone large output verifies beside its walk; many small preparations at once keep
  // to their own thread.
  std::optional<VerifyBeside> verifying;
  if (opts.verify_crc_on_open && walk_threads > 1) verifying.emplace(shard.bytes);
  auto reader = open_for_summary(shard.bytes, opts.verify_crc_on_open && !verifying);
  auto verified = [&]() -> Result<void, BuildError> {
    if (!verifying) return {};
    auto v = verifying->join();
    if (!v) return unexpected(std::move(v).error());
    reader = std::move(*v);
    return {};
  };
  // A checksum failure explains whatever the unverified reads ran into: it is the error.
  auto failed = [&](BuildError e) -> Result<std::optional<PreparedSuperfile>, BuildError> {
    KORVEL_TRY(verified());
    return unexpected(std::move(e));
  };
  if (!reader) return failed(std::move(reader).error());
  auto fts_summary = build_fts_summary(**reader, snapshot);
  if (!fts_summary)
    return failed(BuildError::store(fmt::format("summarizing superfile: {}", fts_summary.error().to_string())));
  auto vector_summary = build_vector_summary(**reader, snapshot);
  auto offsets = build_subsection_offsets(shard);
  const auto layout = read_vector_layout_from_bytes(shard);
  if (layout == superfile::builder::VectorLayout::CellPosting && (!offsets || !offsets->vec))
    return failed(BuildError::store(
        fmt::format("cell-posting superfile missing krv.vec offset/length; kv_keys={}", kv_keys_of(shard.bytes))));
  const manifest::SuperfileId superfile_id{fixed_id ? *fixed_id : manifest::Uuid::new_v4()};
  const schema::LegacyNames legacy{snapshot.superfile_list().options ? snapshot.superfile_list().options->id_column
                                                                     : opts.id_column,
                                   snapshot.table_schema()};
  auto physical = std::make_shared<const schema::PhysicalSchema>(superfile::reader::physical_schema_of(**reader, legacy));

  entry->superfile_id = superfile_id;
  entry->n_docs = shard.n_rows;
  entry->id_min = shard.id_min;
  entry->id_max = shard.id_max;
  entry->scalar_stats = std::move(shard.scalar_stats);
  entry->fts_summary = std::move(*fts_summary);
  entry->vector_summary = std::move(vector_summary);
  entry->subsection_offsets = std::move(offsets);
  entry->vector_layout = layout;
  entry->birth_version = 0;
  entry->physical_schema = std::move(physical);

  auto contribution = build_term_contribution(**reader, snapshot, superfile_id, shard.id_min, shard.term_facts.get(),
                                              walk_threads);
  if (!contribution) return failed(std::move(contribution).error());
  KORVEL_TRY(verified());

  // A failed early write leaves the upload to the commit, which writes it again and
  // reports what fails.
  if (early) p.hold = early->join();
  if (opts.storage && !p.hold) p.upload.emplace(entry->storage_path(), shard.bytes);
  assign_copies(opts, uri, shard.bytes, p);
  if (p.pending_store_insert && opts.verify_crc_on_open) p.verified_reader = std::move(*reader);
  p.contribution = std::move(*contribution);
  p.entry = std::move(entry);
  return std::optional<PreparedSuperfile>(std::move(p));
}

}  // namespace

Result<std::optional<PreparedSuperfile>, BuildError> prepare_superfile_named(
    const table::SupertableInner& table, const manifest::ManifestSnapshot& snapshot, ShardOutput shard,
    std::optional<std::string> stem, std::optional<manifest::Uuid> fixed_id, size_t walk_threads) {
  return prepare_impl(table, snapshot, std::move(shard), std::move(stem), fixed_id, false, walk_threads);
}

Result<std::optional<PreparedSuperfile>, BuildError> prepare_superfile_uploading(
    const table::SupertableInner& table, const manifest::ManifestSnapshot& snapshot, ShardOutput shard,
    std::optional<std::string> stem) {
  return prepare_impl(table, snapshot, std::move(shard), std::move(stem), std::nullopt, true, 1);
}

Result<std::optional<PreparedSuperfile>, BuildError> prepare_superfile(const table::SupertableInner& table,
                                                                        ShardOutput shard) {
  const auto snapshot = table.current();
  return prepare_superfile_named(table, *snapshot, std::move(shard), std::nullopt);
}

EntryPtr finish_superfile_entry(EntryPtr entry, std::optional<uint32_t> hint) {
  // A copy: the maps and offsets are values, so the new entry shares nothing mutable.
  auto out = std::make_shared<manifest::SuperfileEntry>(*entry);
  out->partition_key.clear();
  if (hint) out->partition_hint = static_cast<int32_t>(*hint);
  return out;
}

}  // namespace korvel::supertable::writer
