/*
 * Keeps objects as files under a root directory: keys are turned into store locations, the store
 * does the file work, its errors are translated to name the key, and successful calls are metered.
 * Small objects get an etag hashed from their bytes in place of the store's, and the size limit
 * for that is applied alike on reads, writes and comparisons so that the etags agree. Conditional
 * replacement goes through put_if_match, which takes a mutex and then a file lock before
 * compare_and_swap reads the current etag and overwrites. Creation needs neither lock, because the
 * store's create-only publication settles races by itself.
 */
#include "storage/local_fs/local_fs_storage_provider.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime_metrics/io.h"
#include "storage/counting/counting_object_store.h"
#include "utils/blake3_hash.h"

namespace korvel::storage::local_fs {
namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument so that callers can save errno before cleanup calls
// overwrite it.
std::string os_text(std::string_view op, const fs::path& p, int err) {
  return fmt::format("{} {}: {}", op, p.string(), std::strerror(err));
}

// An open, exclusively flock'ed lock file; unlocks and closes when it goes away.
class HeldFileLock {
 public:
  // Takes over a descriptor that is already locked; the constructor itself locks nothing.
  explicit HeldFileLock(int fd) : fd_(fd) {}
  // Not copyable: a second owner would close the same descriptor number again, by which time it
  // could belong to another file.
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;
  ~HeldFileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

// Opens and locks `path`. A lock file can be unlinked and recreated by someone else
// between our open and our flock; the lock would then be on an orphaned inode that the
// next writer does not see, so after locking we check that the path still names the
// locked inode and start over when it does not.
Result<std::unique_ptr<HeldFileLock>, std::string> lock_file(const fs::path& path) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // O_CLOEXEC keeps the descriptor out of exec'ed programs, which would otherwise share this
    // lock and could keep it held after this process ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(os_text("open lock file", path, errno));
    int rc;
    // The flock blocks until the holder lets go; a signal may interrupt the wait, which is not a
    // failure, so it is repeated.
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return unexpected(os_text("lock", path, err));
    }
    struct stat held, named;
    if (::fstat(fd, &held) != 0) {
      int err = errno;
      ::flock(fd, LOCK_UN);
      ::close(fd);
      return unexpected(os_text("stat lock file", path, err));
    }
    // Inode numbers are unique only within one file system, hence the device check. A failing
    // stat, for example because the path was just unlinked, counts as a mismatch and leads to
    // another attempt.
    if (::stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      return std::make_unique<HeldFileLock>(fd);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return unexpected(fmt::format("lock file {} keeps being replaced", path.string()));
}

}  // namespace

std::string content_etag(std::span<const uint8_t> bytes) {
  return "c:" + utils::to_hex(utils::blake3(bytes));
}

Result<std::shared_ptr<LocalFsStorageProvider>, StorageError> LocalFsStorageProvider::new_with_meter(
    fs::path root, std::shared_ptr<runtime_metrics::io::UsageMeter> meter) {
  std::error_code ec;
  // An already existing directory is no error here. This has to come before LocalFileStore::open,
  // which requires the directory to exist.
  fs::create_directories(root, ec);
  if (ec) return unexpected(StorageError::permanent(root.string(), ec.message()));
  if (!fs::is_directory(root, ec)) {
    return unexpected(StorageError::permanent(root.string(), "exists and is not a directory"));
  }
  auto store = LocalFileStore::open(root);
  if (!store) return unexpected(StorageError::permanent(root.string(), store.error().to_string()));
  return std::make_shared<LocalFsStorageProvider>(std::move(root), std::move(*store), std::move(meter));
}

Result<std::string, StorageError> LocalFsStorageProvider::path(std::string_view key) const {
  auto segs = parse_key(key);
  if (!segs) return unexpected(StorageError::permanent(std::string(key), segs.error()));
  return join_segments(*segs);
}

Result<std::optional<std::string>, ClientError> LocalFsStorageProvider::reported_etag(
    std::string_view location, uint64_t size, std::optional<std::string> store_etag) const {
  // The limit is inclusive: 4096 bytes give a content etag, 4097 bytes keep the store etag. `size`
  // comes from the caller's earlier head, so large objects are never read here.
  if (size > kContentEtagMaxSize) return store_etag;
  KORVEL_TRY_ASSIGN(GetResult g, store_->get(location));
  // Uses the etag that came with this read, since `store_etag` describes the earlier, smaller
  // version.
  if (g.bytes.size() > kContentEtagMaxSize) return g.meta.etag;  // grew since the head
  return std::optional<std::string>(content_etag(g.bytes.span()));
}

std::string LocalFsStorageProvider::debug_string() const {
  return fmt::format("LocalFsStorageProvider {{ root: {:?}, store: {}, commit_lock: Mutex {{ .. }}, meter: {} }}",
                     root_.string(), store_->debug_string(), meter_->debug_string());
}

Result<ObjectMeta, StorageError> LocalFsStorageProvider::head(std::string_view key) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  auto meta = store_->head(loc);
  if (!meta) return unexpected(translate(std::string(key), meta.error()));
  // Counted once the store's head succeeds, even if working out the etag then fails.
  meter_->add_head();
  auto etag = reported_etag(loc, meta->size, meta->etag);
  if (!etag) return unexpected(translate(std::string(key), etag.error()));
  meta->etag = std::move(*etag);
  return std::move(*meta);
}

Result<ObjectBytes, StorageError> LocalFsStorageProvider::get(std::string_view key) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  auto g = store_->get(loc);
  if (!g) return unexpected(translate(std::string(key), g.error()));
  meter_->record_get(key, std::nullopt, g->bytes.size());
  // Hashes the very bytes being returned, so etag and body belong together without a second read.
  if (g->bytes.size() <= kContentEtagMaxSize) g->meta.etag = content_etag(g->bytes.span());
  return ObjectBytes{std::move(g->bytes), std::move(g->meta)};
}

Result<Bytes, StorageError> LocalFsStorageProvider::get_range(std::string_view key, uint64_t start,
                                                              uint64_t end) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  // An empty or reversed range such as 5..5 or 10..5 is answered without touching the store or the
  // meter, so it succeeds even for an object that does not exist. An invalid key has already
  // failed above.
  if (end <= start) return Bytes();
  auto g = store_->get_range(loc, start, end);
  if (!g) return unexpected(translate(std::string(key), g.error()));
  meter_->record_get(key, std::pair{start, end}, g->bytes.size());
  return std::move(g->bytes);
}

Result<std::optional<std::string>, StorageError> LocalFsStorageProvider::put_create(std::string_view key,
                                                                                    Bytes body) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  std::optional<std::string> etag;
  // Hash and length are both taken before the body is moved into the store.
  if (body.size() <= kContentEtagMaxSize) etag = content_etag(body.span());
  const uint64_t len = body.size();
  auto r = store_->put(loc, std::move(body), PutMode::Create);
  if (!r) return unexpected(translate(std::string(key), r.error()));
  meter_->add_put(len);
  // Returns the same kind of etag that head would report for this object, so it can be passed to
  // put_if_match as `expected`.
  return etag ? etag : r->etag;
}

Result<std::optional<std::string>, StorageError> LocalFsStorageProvider::put_atomic(std::string_view key,
                                                                                    Bytes body) {
  return put_create(key, std::move(body));
}

Result<void, StorageError> LocalFsStorageProvider::put_overwrite(std::string_view key, Bytes body) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  const uint64_t len = body.size();
  auto r = store_->put(loc, std::move(body), PutMode::Overwrite);
  if (!r) return unexpected(translate(std::string(key), r.error()));
  meter_->add_put(len);
  return {};
}

Result<bool, StorageError> LocalFsStorageProvider::adopt_local_file(std::string_view key, const fs::path& file) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  auto r = store_->adopt(loc, file);
  if (!r) return unexpected(translate(std::string(key), r.error()));
  // No result means the file could not be linked and nothing changed; false tells the caller that
  // the object still has to be written another way.
  if (!*r) return false;
  std::error_code ec;
  meter_->add_put(std::filesystem::file_size(file, ec));
  return true;
}

fs::path LocalFsStorageProvider::lock_file_path(std::string_view key) const {
  auto segs = parse_key(key);
  fs::path dir = root_;
  if (!segs || segs->empty()) {
    dir /= "_supertable";
  } else {
    // Drops the last segment: "a/b/c" gives <root>/a/b/.lock. Keys in the same directory therefore
    // share one lock, while "a/x" and "a/b/y" use different ones.
    for (size_t i = 0; i + 1 < segs->size(); ++i) dir /= (*segs)[i];
  }
  return dir / ".lock";
}

Result<std::optional<std::string>, StorageError> LocalFsStorageProvider::put_if_match(
    std::string_view key, Bytes body, std::optional<std::string_view> expected) {
  // Without an expected etag this is a plain create, which fails if the object exists and needs no
  // lock.
  if (!expected) return put_create(key, std::move(body));
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  // The mutex belongs to this provider instance and covers all its keys, so a thread waiting for
  // one directory's file lock also holds up conditional writes elsewhere. `held` is declared later
  // and so is released first, before the mutex.
  std::lock_guard in_process(*commit_lock_);
  const fs::path lock_path = lock_file_path(key);
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);  // a failure shows up in the open
  auto held = lock_file(lock_path);
  if (!held) return unexpected(StorageError::permanent(std::string(key), held.error()));
  return compare_and_swap(key, loc, std::move(body), *expected);
}

// Must run with both locks held, as they keep other put_if_match calls from writing between the
// comparison and the put. If the head fails, its error is returned and nothing is written.
Result<std::optional<std::string>, StorageError> LocalFsStorageProvider::compare_and_swap(
    std::string_view key, const std::string& loc, Bytes body, std::string_view expected) {
  auto meta = store_->head(loc);
  if (!meta) return unexpected(translate(std::string(key), meta.error()));
  auto current = reported_etag(loc, meta->size, meta->etag);
  if (!current) return unexpected(translate(std::string(key), current.error()));
  // For objects up to 4096 bytes `current` is a content etag, so a store etag taken from a listing
  // does not match here; `expected` should come from head, get or an earlier put.
  if (current->value_or("") != expected) return unexpected(StorageError::precondition_failed(std::string(key)));
  std::optional<std::string> etag;
  if (body.size() <= kContentEtagMaxSize) etag = content_etag(body.span());
  const uint64_t len = body.size();
  auto r = store_->put(loc, std::move(body), PutMode::Overwrite);
  if (!r) return unexpected(translate(std::string(key), r.error()));
  meter_->add_put(len);
  return etag ? etag : r->etag;
}

Result<std::unique_ptr<MultipartUpload>, StorageError> LocalFsStorageProvider::put_multipart(
    std::string_view key) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  auto up = store_->put_multipart(loc);
  if (!up) return unexpected(translate(std::string(key), up.error()));
  // Starting the upload counts as one put of zero bytes; the wrapper below shares the same meter.
  meter_->add_put(0);
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<counting::CountingMultipart>(std::move(*up), meter_));
}

Result<void, StorageError> LocalFsStorageProvider::delete_object(std::string_view key) {
  KORVEL_TRY_ASSIGN(std::string loc, path(key));
  auto r = store_->delete_object(loc);
  if (!r) return unexpected(translate(std::string(key), r.error()));
  meter_->add_delete();
  return {};
}

Result<std::vector<std::pair<std::string, ObjectMeta>>, StorageError>
LocalFsStorageProvider::list_with_prefix_metadata(std::string_view prefix) {
  // Counted before the call, unlike the other operations, so failed listings are included. The
  // prefix goes to the store as given, without the key check.
  meter_->add_list();
  auto entries = store_->list(prefix);
  if (!entries) return unexpected(translate(std::string(prefix), entries.error()));
  std::vector<std::pair<std::string, ObjectMeta>> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.emplace_back(std::move(e.location), std::move(e.meta));
  return out;
}

std::optional<ObjectStoreHandle> LocalFsStorageProvider::object_store_handle(std::string_view key) const {
  auto loc = path(key);
  if (!loc) return std::nullopt;
  // The handle wraps the store, not this provider, so calls through it bypass the content etags
  // and commit locks above.
  return ObjectStoreHandle{std::make_shared<counting::CountingObjectStore>(store_, meter_), std::move(*loc)};
}

std::shared_ptr<runtime_metrics::io::UsageMeter> LocalFsStorageProvider::usage_meter() const {
  return meter_;
}

// Builds on the root as passed in, so a relative root gives a relative path. Whether the file
// exists is not checked; only a key that does not parse gives none.
std::optional<fs::path> LocalFsStorageProvider::local_path(std::string_view key) const {
  auto segs = parse_key(key);
  if (!segs) return std::nullopt;
  fs::path p = root_;
  for (const auto& s : *segs) p /= s;
  return p;
}

}  // namespace korvel::storage::local_fs
