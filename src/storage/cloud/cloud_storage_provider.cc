/*
 * Implements the storage operations once for the cloud clients, with ProviderShape choosing
 * between variants. An operation maps its key below the prefix with path, calls the client,
 * translates a client error into a StorageError, and records usage on the current meter. Reads and
 * the atomic and overwriting puts run as attempt callbacks under policy_, so a failed attempt can
 * be issued again; other calls go to the client once. Usage is mostly recorded after success, so
 * one logical operation counts once however many attempts it took.
 */
#include "storage/cloud/cloud_storage_provider.h"

#include <fmt/format.h>

#include "runtime_metrics/io.h"
#include "storage/counting/counting_object_store.h"
#include "storage/io_counters.h"

namespace korvel::storage::cloud {

using runtime_metrics::io::UsageMeter;
namespace ioc = io_counters;

// "//a/b/" becomes "a/b" and "/" becomes empty; slashes inside stay.
std::string trim_prefix(std::string_view prefix) {
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::string(prefix);
}

CloudStorageProvider::CloudStorageProvider(std::string prefix, std::shared_ptr<CloudObjectStore> store,
                                           ProviderShape shape)
    : prefix_(trim_prefix(prefix)),
      store_(std::move(store)),
      shape_(shape),
      meter_(runtime_metrics::io::process_default_meter()),
      policy_(retry::default_policy()) {}

// Operations load the meter when they record, so one still running is charged to the new meter.
void CloudStorageProvider::set_usage_meter(std::shared_ptr<UsageMeter> meter) { meter_.store(std::move(meter)); }

std::shared_ptr<UsageMeter> CloudStorageProvider::usage_meter() const { return meter_.load(); }

// With prefix "db", the key "/x/1" gives "db/x/1". A joined path that does not parse is a
// permanent error naming the caller's key.
Result<std::string, StorageError> CloudStorageProvider::path(std::string_view key) const {
  std::string_view k = key;
  while (k.starts_with('/')) k.remove_prefix(1);
  const std::string joined = prefix_.empty() ? std::string(k) : fmt::format("{}/{}", prefix_, k);
  auto p = parse_object_path(joined);
  if (!p) return unexpected(StorageError::permanent(std::string(key), p.error().to_string()));
  return std::move(*p);
}

Result<ObjectMeta, StorageError> CloudStorageProvider::head(std::string_view key) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  auto r = store_->head(loc);
  if (!r) return unexpected(translate(key, r.error()));
  meter_.load()->add_head();
  return std::move(*r);
}

Result<ObjectBytes, StorageError> CloudStorageProvider::get(std::string_view key) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  const auto t0 = ioc::read_start();
  const std::string uri(key);
  using Body = retry::FullBody<ObjectMeta>;
  std::function<Result<Body, StorageError>(uint32_t)> attempt = [&](uint32_t) -> Result<Body, StorageError> {
    auto r = store_->get(loc);
    if (!r) return unexpected(translate(key, r.error()));
    // The reported size travels with the body so that a truncated answer can be detected.
    Body b{std::move(r->bytes), r->meta.size, r->meta};
    return b;
  };
  Result<Body, StorageError> got;
  if (shape_.get_logs_reissue) {
    // A body of another length than the reported size is one more transient failure.
    std::function<Result<Body, StorageError>(uint32_t)> checked = [&](uint32_t n) -> Result<Body, StorageError> {
      auto b = attempt(n);
      if (b && b->body.size() != b->reported_size) {
        // Turning the mismatch into a transient error is what makes with_reissue try again; a
        // plain return would hand the short body to the caller.
        const auto e = retry::short_read(uri, 0, b->reported_size, b->body.size());
        return unexpected(StorageError::transient_exhausted(uri, e.source().value_or("")));
      }
      return b;
    };
    got = retry::with_reissue(checked, policy_);
  } else {
    got = retry::complete_get(uri, attempt, policy_);
  }
  if (!got) return unexpected(got.error());
  const uint64_t n = got->body.size();
  meter_.load()->record_get(key, std::nullopt, n);
  ioc::timeline_record("get", key, 0, n, t0);
  return ObjectBytes{std::move(got->body), std::move(got->meta)};
}

Result<std::optional<ObjectBytes>, StorageError> CloudStorageProvider::get_if_none_match(std::string_view key,
                                                                                       std::string_view etag) {
  // Without a conditional GET of its own, the provider falls back to the generic implementation of
  // the base class.
  if (!shape_.own_get_if_none_match) return StorageProvider::get_if_none_match(key, etag);
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  std::function<Result<std::optional<GetResult>, StorageError>(uint32_t)> attempt =
      [&](uint32_t) -> Result<std::optional<GetResult>, StorageError> {
    auto r = store_->get_if_none_match(loc, etag);
    if (!r) return unexpected(translate(key, r.error()));
    return std::move(*r);
  };
  KORVEL_TRY_ASSIGN(auto got, retry::with_reissue(attempt, policy_));
  // An unchanged object still counts as a read, of zero bytes.
  if (!got) {
    meter_.load()->record_get(key, std::nullopt, 0);
    return std::optional<ObjectBytes>{};
  }
  meter_.load()->record_get(key, std::nullopt, got->bytes.size());
  return std::optional<ObjectBytes>{ObjectBytes{std::move(got->bytes), std::move(got->meta)}};
}

Result<Bytes, StorageError> CloudStorageProvider::get_range(std::string_view key, uint64_t start, uint64_t end) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  const auto t0 = ioc::read_start();
  Bytes out;
  // An empty or reversed range sends no request and returns no bytes, but is still recorded below.
  if (end > start) {
    // complete_range passes a cursor, so a later call can ask for the rest of the range instead of
    // starting over.
    std::function<Result<Bytes, StorageError>(uint64_t, uint64_t, uint32_t)> fetch =
        [&](uint64_t cursor, uint64_t stop, uint32_t) -> Result<Bytes, StorageError> {
      auto r = store_->get_range(loc, cursor, stop);
      if (!r) return unexpected(translate(key, r.error()));
      return std::move(r->bytes);
    };
    KORVEL_TRY_ASSIGN(out, retry::complete_range(std::string(key), start, end, fetch, policy_));
  }
  meter_.load()->record_get(key, std::pair{start, end}, out.size());
  ioc::timeline_record("get_range", key, start, out.size(), t0);
  return out;
}

Result<TailBytes, StorageError> CloudStorageProvider::tail(std::string_view key, uint64_t n) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  // This branch records nothing itself, because head and get_range do their own metering. For n =
  // 0 just the size is fetched.
  if (n == 0 || !shape_.suffix_tail) {
    KORVEL_TRY_ASSIGN(ObjectMeta meta, head(key));
    if (n == 0) return TailBytes{Bytes(), meta.size};
    // Capping keeps the subtraction below from wrapping: for size 100, n = 30 reads 70..100 and n
    // = 500 reads 0..100.
    const uint64_t take = std::min(n, meta.size);
    KORVEL_TRY_ASSIGN(Bytes b, get_range(key, meta.size - take, meta.size));
    return TailBytes{std::move(b), meta.size};
  }
  const auto t0 = ioc::read_start();
  std::function<Result<GetResult, StorageError>(uint32_t)> attempt = [&](uint32_t) -> Result<GetResult, StorageError> {
    auto r = store_->get_suffix(loc, n);
    if (!r) return unexpected(translate(key, r.error()));
    return std::move(*r);
  };
  KORVEL_TRY_ASSIGN(GetResult g, retry::with_reissue(attempt, policy_));
  const uint64_t len = g.bytes.size();
  const uint64_t size = g.meta.size;
  // Guards against wrapping if the reported size is smaller than the bytes received.
  const uint64_t offset = size >= len ? size - len : 0;
  meter_.load()->record_get(key, std::pair{offset, size}, len);
  ioc::timeline_record("tail", key, offset, len, t0);
  return TailBytes{std::move(g.bytes), size};
}

// Creates the object, failing if it exists. After a lost answer a repeated create may meet its own
// earlier write, so put_create_reissued also gets the body and a way to read the stored object
// back.
Result<std::optional<std::string>, StorageError> CloudStorageProvider::put_atomic(std::string_view key, Bytes body) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  const uint64_t len = body.size();
  std::function<Result<std::optional<std::string>, StorageError>(uint32_t)> attempt =
      [&](uint32_t) -> Result<std::optional<std::string>, StorageError> {
    // The body is passed without a move, since a later attempt needs it again.
    auto r = store_->put(loc, body, PutMode::Create);
    if (!r) return unexpected(translate(key, r.error()));
    return r->etag;
  };
  std::function<Result<retry::ReadBack, StorageError>()> read_back = [&]() -> Result<retry::ReadBack, StorageError> {
    auto r = store_->get(loc);
    if (!r) return unexpected(translate(key, r.error()));
    return retry::ReadBack{std::move(r->bytes), r->meta.etag};
  };
  KORVEL_TRY_ASSIGN(auto etag, retry::put_create_reissued(body, attempt, read_back, policy_));
  meter_.load()->add_put(len);
  return etag;
}

Result<void, StorageError> CloudStorageProvider::put_overwrite(std::string_view key, Bytes body) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  const uint64_t len = body.size();
  std::function<Result<bool, StorageError>(uint32_t)> attempt = [&](uint32_t) -> Result<bool, StorageError> {
    auto r = store_->put(loc, body, PutMode::Overwrite);
    if (!r) return unexpected(translate(key, r.error()));
    return true;
  };
  KORVEL_TRY(retry::with_reissue(attempt, policy_));
  meter_.load()->add_put(len);
  return {};
}

// No expected etag means the object must not exist yet. There is one attempt from here, with no
// reissue under policy_: after a lost answer, a repeat could fail on its own write and look like a
// lost race.
Result<std::optional<std::string>, StorageError> CloudStorageProvider::put_if_match(
    std::string_view key, Bytes body, std::optional<std::string_view> expected) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  // Taken before the body is moved into the request.
  const uint64_t len = body.size();
  auto r = expected ? store_->put_if_match(loc, std::move(body), *expected)
                    : store_->put(loc, std::move(body), PutMode::Create);
  if (!r) return unexpected(translate(key, r.error()));
  meter_.load()->add_put(len);
  return r->etag;
}

Result<std::unique_ptr<MultipartUpload>, StorageError> CloudStorageProvider::put_multipart(std::string_view key) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  auto r = store_->put_multipart(loc);
  if (!r) return unexpected(translate(key, r.error()));
  auto meter = meter_.load();
  // Counts the put at once with zero bytes. The wrapper gets the same meter, so a later
  // set_usage_meter does not split one upload between two meters.
  meter->add_put(0);
  return std::unique_ptr<MultipartUpload>(new counting::CountingMultipart(std::move(*r), std::move(meter)));
}

Result<void, StorageError> CloudStorageProvider::delete_object(std::string_view key) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  auto r = store_->delete_object(loc);
  if (!r) return unexpected(translate(key, r.error()));
  meter_.load()->add_delete();
  return {};
}

Result<std::vector<std::pair<std::string, ObjectMeta>>, StorageError> CloudStorageProvider::list_with_prefix_metadata(
    std::string_view prefix) {
  KORVEL_TRY_ASSIGN(std::string loc, path(prefix));
  // Counted before the request, so a failed listing counts too, and a listing of many pages counts
  // once.
  meter_.load()->add_list();
  auto r = store_->list(loc);
  if (!r) return unexpected(translate(prefix, r.error()));
  std::vector<std::pair<std::string, ObjectMeta>> out;
  out.reserve(r->size());
  for (auto& e : *r) {
    // Turns the stored location back into a key relative to the prefix. One location that cannot
    // be mapped fails the whole listing, so no entry is dropped silently.
    auto k = logical_list_key(prefix_, e.location);
    if (!k) return unexpected(StorageError::permanent(std::string(prefix), k.error().source().value_or("")));
    out.emplace_back(std::move(*k), std::move(e.meta));
  }
  return out;
}

// An invalid key gives nullopt instead of an error. The handle keeps the meter in place at this
// moment; a later set_usage_meter does not reach it.
std::optional<ObjectStoreHandle> CloudStorageProvider::object_store_handle(std::string_view key) const {
  auto loc = path(key);
  if (!loc) return std::nullopt;
  return ObjectStoreHandle{std::make_shared<counting::CountingObjectStore>(store_, meter_.load()), std::move(*loc)};
}

}  // namespace korvel::storage::cloud
