#include "supertable/query/fanout/tiered_open.h"

#include <fmt/format.h>

#include "storage/storage_provider.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/read_error_conversion.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "utils/log.h"
#include "utils/trace.h"

namespace korvel::supertable::query::fanout {

namespace se = superfile::error;
using reader_cache::ReaderCacheError;
using reader_cache::disk::DiskCacheError;

std::array<uint64_t, 6> OpenTierCounts::values() const {
  std::array<uint64_t, 6> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load();
  return out;
}

void OpenTierCounts::record_on(const ::korvel::utils::trace::Span* span) const {
  if (!span || !span->enabled()) return;
  auto v = values();
  log::trace("korvel::supertable::query::dispatch", span->name(),
             {{kNames[0], std::to_string(v[0])}, {kNames[1], std::to_string(v[1])}, {kNames[2], std::to_string(v[2])},
              {kNames[3], std::to_string(v[3])}, {kNames[4], std::to_string(v[4])}, {kNames[5], std::to_string(v[5])}});
}

namespace {

std::shared_ptr<const LowerError> share(LowerError e) { return std::make_shared<const LowerError>(std::move(e)); }

// The capture of a disk-cache error with the error it carries (storage or read).
LowerError lower_of(const DiskCacheError& e) {
  LowerError l = LowerError::other(LowerError::Origin::Cache, e.to_string());
  if (const auto* s = e.storage_error()) l.inner = share(error::to_lower(*s));
  if (const auto* r = e.read_error()) l.inner = share(error::to_lower(*r));
  return l;
}

// ReadError::Io("{label}: {source}") wrapped as OpenFailed, with the chain
// OpenFailed -> read error -> labelled fetch -> source.
OpenFailure labelled_failure(std::string_view label, const std::string& source_text, LowerError source) {
  const std::string fetch_text = fmt::format("{}: {}", label, source_text);
  auto read = se::ReadError::from_io(utils::IoError::other(fetch_text));
  auto cache_error = ReaderCacheError::open_failed(read);
  LowerError fetch = LowerError::other(LowerError::Origin::Other, fetch_text);
  fetch.inner = share(std::move(source));
  LowerError read_l = LowerError::other(LowerError::Origin::Read, read.to_string());
  read_l.inner = share(std::move(fetch));
  LowerError top = LowerError::other(LowerError::Origin::Cache, cache_error.to_string());
  top.inner = share(std::move(read_l));
  return OpenFailure{std::move(cache_error), std::move(top)};
}

OpenFailure from_cache_error(ReaderCacheError e) {
  LowerError l = LowerError::other(LowerError::Origin::Cache, e.to_string());
  if (const auto* r = e.source()) l.inner = share(error::to_lower(*r));
  return OpenFailure{std::move(e), std::move(l)};
}

OpenFailure read_failure(const se::ReadError& r) { return from_cache_error(ReaderCacheError::open_failed(r)); }

}  // namespace

OpenFailure fetch_failed(std::string_view label, const storage::StorageError& e) {
  return labelled_failure(label, e.to_string(), error::to_lower(e));
}

OpenFailure cache_open_failed(const DiskCacheError& e) {
  return labelled_failure("disk cache fetch", e.to_string(), lower_of(e));
}

Result<Opened, OpenFailure> superfile_reader_tiered(const TieredOpenRequest& req) {
  if (req.cache) {
    auto hit = req.cache->reader(req.uri);
    if (hit) return Opened{*hit, OpenTier::Memory};
    if (hit.error().kind() != ReaderCacheError::Kind::NotFound) return unexpected(from_cache_error(hit.error()));
  }
  if (req.disk) {
    reader_cache::disk::TieredOpenRequest d;
    d.superfile = req.uri;
    d.key = std::string(req.key);
    d.offsets = req.hint;
    d.storage = req.storage;
    d.intent = req.mode.intent;
    d.allow_background_fill = req.mode.allow_fill;
    // The store refuses Load itself and degrades to a streamed open when out of budget.
    auto r = req.disk->open_for_query_tiered(d);
    if (!r) return unexpected(cache_open_failed(r.error()));
    return Opened{std::move(r->first), r->second};
  }
  if (req.storage) {
    auto got = req.storage->get(req.key);
    if (!got) return unexpected(fetch_failed(fmt::format("storage fetch {}", req.key), got.error()));
    auto reader = superfile::reader::SuperfileReader::open_with(got->bytes, true);
    if (!reader) return unexpected(read_failure(reader.error()));
    // Without a disk tier the memory tier keeps the opened reader, so the next query
    // of this superfile reads neither storage nor the checksums again.
    if (req.cache) req.cache->adopt(req.uri, std::move(got->bytes), *reader);
    return Opened{std::move(*reader), OpenTier::Source};
  }
  return unexpected(from_cache_error(ReaderCacheError::not_found(req.uri)));
}

Result<ReaderPtr, OpenFailure> superfile_reader(const TieredOpenRequest& req) {
  KORVEL_TRY_ASSIGN(auto opened, superfile_reader_tiered(req));
  return std::move(opened.first);
}

ReaderPtr held_reader_of(const OpenTiers& tiers, const manifest::SuperfileEntry& entry) {
  if (tiers.cache)
    if (auto hit = tiers.cache->reader(entry.uri)) return *hit;
  if (tiers.disk) return tiers.disk->held_reader(entry.uri);
  return nullptr;
}

bool held_whole(const OpenTiers& tiers, const manifest::SuperfileEntry& entry) {
  return held_reader_of(tiers, entry) != nullptr;
}

Result<Opened, QueryError> open_reader_tiered(const OpenTiers& tiers, const manifest::SuperfileEntry& entry,
                                              OpenMode mode) {
  // A memory hit needs neither the key nor the offsets hint, whose open-blob bytes would
  // otherwise be copied on every open of a cached reader. A Load skips it: only the
  // reader cache serves one, as the disk step refuses it even for a superfile the store
  // holds open.
  if (mode.intent != ReadIntent::Load)
    if (auto held = held_reader_of(tiers, entry)) return Opened{std::move(held), OpenTier::Memory};
  const std::string key = entry.storage_path();
  TieredOpenRequest req{key, tiers.disk, tiers.storage, entry.subsection_offsets, tiers.cache, entry.uri, mode};
  auto r = superfile_reader_tiered(req);
  if (!r) return unexpected(r.error().to_query());
  return std::move(*r);
}

Result<ReaderPtr, QueryError> open_reader(const OpenTiers& tiers, const manifest::SuperfileEntry& entry,
                                          OpenMode mode) {
  KORVEL_TRY_ASSIGN(auto opened, open_reader_tiered(tiers, entry, mode));
  return std::move(opened.first);
}

Result<ReaderPtr, QueryError> open_compaction_input(const OpenTiers& tiers, const manifest::SuperfileEntry& entry) {
  if (!tiers.storage) return open_reader(tiers, entry, OpenMode::fill());
  const std::string key = entry.storage_path();
  if (tiers.disk) {
    // Only a reader over the complete bytes will do; anything else falls back to a
    // fresh storage read.
    auto r = tiers.disk->reader_synchronous_with_storage(entry.uri, key, tiers.storage);
    if (r && (*r)->resident() && !(*r)->is_lazy()) return ReaderPtr(*r);
  }
  auto got = tiers.storage->get(key);
  if (!got) return unexpected(QueryError::store(error::to_lower(got.error())));
  auto reader = superfile::reader::SuperfileReader::open_with(std::move(got->bytes), true);
  if (!reader) return unexpected(QueryError::from_read(error::to_lower(reader.error())));
  return ReaderPtr(*reader);
}

}  // namespace korvel::supertable::query::fanout
