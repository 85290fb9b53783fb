/*
 * Stores objects as regular files below a root directory, each key segment being one path
 * component. New content first gets a staging name "<target>#<n>" beside its target, is synced,
 * and is then linked or renamed into place by publish, so a reader opening the target never meets
 * a half-written object. file_of maps a location to a path for the single-object operations, and
 * names such as "a#12" and ".lock" are kept out of both keys and listings. The etag comes from
 * inode, modification time and size, which is why replacing writes first move the staging file's
 * time past the target's.
 */
#include "storage/local_fs/local_file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace korvel::storage::local_fs {
namespace fs = std::filesystem;

namespace {

// Called by publish with the staging path just before the target name changes; null means no hook
// is set.
std::atomic<void (*)(const char*)> g_before_publish{nullptr};

ClientError os_error(std::string_view op, const fs::path& p, int err) {
  return ClientError::generic(fmt::format("{} {}: {}", op, p.string(), std::strerror(err)));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Leaves -1 in the source so that one Fd alone closes the descriptor. Assigning an empty Fd() is
  // how the code below closes a file early.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { if (fd >= 0) ::close(fd); }
  int release() { return std::exchange(fd, -1); }
};

// Drops everything below a microsecond, the resolution the etag carries, so two writes within one
// microsecond compare equal here; advance_mtime separates them.
int64_t mtime_us(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

ObjectMeta meta_of(const struct stat& st) {
  ObjectMeta m;
  m.size = uint64_t(st.st_size);
  m.last_modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  m.etag = store_etag(uint64_t(st.st_ino), mtime_us(st), uint64_t(st.st_size));
  return m;
}

// Needs at least one digit after the first '#' and nothing but digits up to the end: "a#12"
// matches, "a#" and "a#b" do not.
bool is_staging_name(std::string_view name) {
  const size_t hash = name.find('#');
  if (hash == std::string_view::npos || hash + 1 == name.size()) return false;
  for (size_t i = hash + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Syncing a file does not cover its directory entry; a name that was added, renamed or removed is
// durable only once the directory itself is synced.
Result<void, ClientError> fsync_dir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return unexpected(os_error("open directory", dir, errno));
  if (::fsync(d.fd) != 0) return unexpected(os_error("fsync directory", dir, errno));
  return {};
}

// Makes every missing directory from `root` down to `dir`, syncing the parent of each
// directory it creates so the new entry survives a crash.
Result<void, ClientError> make_dirs(const fs::path& root, const fs::path& dir) {
  // When `dir` is the root itself the relative path is ".", which the loop skips, so nothing is
  // created.
  fs::path rel = dir.lexically_relative(root);
  fs::path cur = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    fs::path parent = cur;
    cur /= part;
    // Calling mkdir without testing first lets several writers build the same path at once:
    // whoever comes second gets EEXIST and carries on.
    if (::mkdir(cur.c_str(), 0777) == 0) {
      KORVEL_TRY(fsync_dir(parent));
    } else if (errno != EEXIST) {
      return unexpected(os_error("create directory", cur, errno));
    }
  }
  return {};
}

Result<void, ClientError> write_all(int fd, const fs::path& p, std::span<const uint8_t> data,
                                    uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    // pwrite may take fewer bytes than asked, so the loop resumes at `done`. The explicit offset
    // leaves the descriptor's file position alone, which lets several parts of one multipart
    // upload be written at the same time.
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error("write", p, errno));
    }
    done += size_t(n);
  }
  return {};
}

// Creates the first free staging file "<target>#<n>" for writing.
Result<std::pair<Fd, fs::path>, ClientError> create_staging(const fs::path& target) {
  for (uint64_t n = 1;; ++n) {
    fs::path p = target;
    p += fmt::format("#{}", n);
    // O_EXCL makes claiming the name atomic: two writers of "x" at the same time get "x#1" and
    // "x#2". A staging file left by a crash is not reused; its number is passed over.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{Fd(fd), std::move(p)};
    if (errno != EEXIST) return unexpected(os_error("create staging file", p, errno));
  }
}

// Gives the staging file a modification time later than that of the file it is about
// to replace, so the replacement's etag differs from every earlier version's.
Result<void, ClientError> advance_mtime(int fd, const fs::path& staging, const fs::path& target) {
  struct stat old_st;
  // Without a target there is no earlier time to outdo, so the time set by the write stands.
  if (::stat(target.c_str(), &old_st) != 0) return {};
  const int64_t old_us = mtime_us(old_st);
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(os_error("stat", staging, errno));
  // File systems with coarse clocks may drop the sub-second part: widen the step until
  // the stored time is really later.
  for (int64_t step_us : {int64_t(1), int64_t(1000000), int64_t(2000000)}) {
    // Suppose both times are 5000000 us. The first round asks for 5000001; a file system that
    // keeps whole seconds stores 5 s, which is still not later, so the second round asks for
    // 6000000 and succeeds. The time is read back after each attempt because only the stored value
    // ends up in the etag.
    if (mtime_us(st) > old_us) return {};
    const int64_t want = old_us + step_us;
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    // The access time is left as it is; only the modification time is set.
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = want / 1000000;
    ts[1].tv_nsec = (want % 1000000) * 1000;
    if (::futimens(fd, ts) != 0) return unexpected(os_error("set modification time", staging, errno));
    if (::fstat(fd, &st) != 0) return unexpected(os_error("stat", staging, errno));
  }
  if (mtime_us(st) > old_us) return {};
  return unexpected(ClientError::generic(
      fmt::format("cannot give {} a modification time later than {}", staging.string(), target.string())));
}

// A missing path, a path that runs through a regular file (ENOTDIR) and a directory are all
// reported as not found, since only regular files are objects.
Result<struct stat, ClientError> stat_regular(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return unexpected(ClientError::not_found(fmt::format("not found: {}", p.string())));
    }
    return unexpected(os_error("stat", p, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return unexpected(ClientError::not_found(fmt::format("not a file: {}", p.string())));
  }
  return st;
}

Result<Fd, ClientError> open_read(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return unexpected(ClientError::not_found(fmt::format("not found: {}", p.string())));
    }
    return unexpected(os_error("open", p, errno));
  }
  return Fd(fd);
}

// May return fewer than `len` bytes. get turns that into an error, while get_range reports the
// shorter range it really read.
Result<Bytes, ClientError> read_at(int fd, const fs::path& p, uint64_t offset, uint64_t len) {
  std::vector<uint8_t> buf(len);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf.data() + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error("read", p, errno));
    }
    if (n == 0) break;  // the file shrank under us: hand back what is there
    done += size_t(n);
  }
  buf.resize(done);
  return Bytes::from_vector(std::move(buf));
}

// Publishes a synced staging file under `target` and syncs the directory. Create-only
// publication links (failing with AlreadyExists when the target exists); overwrite
// renames. The staging name is gone afterwards in every outcome.
Result<void, ClientError> publish(const fs::path& staging, const fs::path& target, bool create_only) {
  if (auto hook = g_before_publish.load()) hook(staging.c_str());
  if (create_only) {
    // link fails atomically when the target exists, whereas rename would replace it silently, so
    // of two creators racing for one key exactly one can win.
    if (::link(staging.c_str(), target.c_str()) != 0) {
      // Saved first because the unlink that follows may overwrite errno.
      int err = errno;
      ::unlink(staging.c_str());
      if (err == EEXIST) {
        return unexpected(ClientError::already_exists(fmt::format("already exists: {}", target.string())));
      }
      return unexpected(os_error("link", target, err));
    }
    ::unlink(staging.c_str());
  } else if (::rename(staging.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(staging.c_str());
    return unexpected(os_error("rename", target, err));
  }
  // The target already carries its new content here, so an error from this sync does not mean that
  // the write was undone.
  return fsync_dir(target.parent_path());
}

// State of one local multipart upload, shared with its pending parts.
struct MultipartState {
  // Guards fd, next_offset and finished. staging and target are set before the state is shared and
  // do not change afterwards.
  std::mutex mu;
  Fd fd;
  fs::path staging;
  fs::path target;
  uint64_t next_offset = 0;  // where the next handed-over part goes
  bool finished = false;     // completed or aborted
};

class LocalMultipart final : public MultipartUpload {
 public:
  explicit LocalMultipart(std::shared_ptr<MultipartState> s) : s_(std::move(s)) {}
  // Dropping an upload that was never completed removes its staging file; after complete, abort
  // finds `finished` set and does nothing.
  ~LocalMultipart() override { (void)abort(); }

  // The offset is claimed when the part is handed over, not when its write runs, so the returned
  // functions may run in any order: payloads of 5 and 3 bytes get offsets 0 and 5. Each function
  // holds the shared state, which therefore outlives the upload object if need be.
  PendingPart put_part(Bytes payload) override {
    uint64_t offset;
    {
      std::lock_guard lock(s_->mu);
      offset = s_->next_offset;
      s_->next_offset += payload.size();
    }
    return [s = s_, payload = std::move(payload), offset]() -> Result<void, ClientError> {
      int fd;
      {
        std::lock_guard lock(s->mu);
        if (s->finished) return unexpected(ClientError::generic("multipart upload already finished"));
        fd = s->fd.fd;
      }
      return write_all(fd, s->staging, payload.span(), offset);
    };
  }

  // Does not wait for parts: the caller must have run every function from put_part first, as one
  // that starts later is refused.
  Result<PutResult, ClientError> complete() override {
    std::lock_guard lock(s_->mu);
    if (s_->finished) return unexpected(ClientError::generic("multipart upload already finished"));
    // Set before any step that can fail, so a failed completion is final: a second call is
    // refused, and the destructor's abort does nothing.
    s_->finished = true;
    int fd = s_->fd.fd;
    auto fail = [&](ClientError e) -> Result<PutResult, ClientError> {
      s_->fd = Fd();
      ::unlink(s_->staging.c_str());
      return unexpected(std::move(e));
    };
    if (::fsync(fd) != 0) return fail(os_error("fsync", s_->staging, errno));
    if (auto r = advance_mtime(fd, s_->staging, s_->target); !r) return fail(r.error());
    struct stat st;
    // Taken after the time was advanced and before publication. A rename keeps inode, modification
    // time and size, so the returned etag is the one head computes for the published file.
    if (::fstat(fd, &st) != 0) return fail(os_error("stat", s_->staging, errno));
    s_->fd = Fd();
    // publish removes the staging name on its own failures, so this error does not go through
    // `fail`.
    KORVEL_TRY(publish(s_->staging, s_->target, false));
    return PutResult{meta_of(st).etag};
  }

  Result<void, ClientError> abort() override {
    std::lock_guard lock(s_->mu);
    if (s_->finished) return {};
    s_->finished = true;
    s_->fd = Fd();
    if (::unlink(s_->staging.c_str()) != 0 && errno != ENOENT) {
      return unexpected(os_error("remove staging file", s_->staging, errno));
    }
    return {};
  }

 private:
  std::shared_ptr<MultipartState> s_;
};

}  // namespace

// Splits a key into its segments, taking off at most one slash at either end: "/a/b/" gives "a"
// and "b", while "a//b" is refused for its empty segment. An empty key or "/" gives no segments,
// which file_of resolves to the root directory.
Result<std::vector<std::string>, std::string> parse_key(std::string_view key) {
  std::string_view k = key;
  if (k.starts_with('/')) k.remove_prefix(1);
  if (k.ends_with('/')) k.remove_suffix(1);
  std::vector<std::string> segs;
  if (k.empty()) return segs;
  size_t pos = 0;
  while (true) {
    size_t slash = k.find('/', pos);
    std::string_view seg = k.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg.empty()) return unexpected(fmt::format("empty path segment in {:?}", key));
    if (seg == "." || seg == "..") return unexpected(fmt::format("relative path segment {:?} in {:?}", seg, key));
    for (char c : seg) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) return unexpected(fmt::format("control character in {:?}", key));
    }
    segs.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // Only the last segment names a file, so a directory may be called "x#1" although an object may
  // not.
  if (is_reserved_name(segs.back())) {
    return unexpected(fmt::format("reserved object name {:?} in {:?}", segs.back(), key));
  }
  return segs;
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

bool is_reserved_name(std::string_view name) { return name == ".lock" || is_staging_name(name); }

// All three parts are hexadecimal, and a time before 1970 counts as 0. Inode 26, time 255 and size
// 16 give "1a-ff-10".
std::string store_etag(uint64_t inode, int64_t mtime, uint64_t size) {
  return fmt::format("{:x}-{:x}-{:x}", inode, uint64_t(mtime < 0 ? 0 : mtime), size);
}

Result<std::shared_ptr<LocalFileStore>, ClientError> LocalFileStore::open(const fs::path& root) {
  std::error_code ec;
  // canonical resolves symbolic links and yields an absolute path, so a later change of working
  // directory does not move the store. It fails when the root does not exist; the root is never
  // created here.
  fs::path canon = fs::canonical(root, ec);
  if (ec) return unexpected(ClientError::generic(fmt::format("canonicalize {}: {}", root.string(), ec.message())));
  if (!fs::is_directory(canon, ec)) {
    return unexpected(ClientError::generic(fmt::format("not a directory: {}", root.string())));
  }
  return std::make_shared<LocalFileStore>(std::move(canon));
}

std::string LocalFileStore::debug_string() const {
  return fmt::format("LocalFileSystem({:?})", root_.string());
}

Result<fs::path, ClientError> LocalFileStore::file_of(std::string_view location) const {
  auto segs = parse_key(location);
  if (!segs) return unexpected(ClientError::invalid_path(segs.error()));
  fs::path p = root_;
  for (const auto& s : *segs) p /= s;
  return p;
}

Result<ObjectMeta, ClientError> LocalFileStore::head(std::string_view location) {
  KORVEL_TRY_ASSIGN(fs::path p, file_of(location));
  KORVEL_TRY_ASSIGN(struct stat st, stat_regular(p));
  return meta_of(st);
}

Result<GetResult, ClientError> LocalFileStore::get(std::string_view location) {
  KORVEL_TRY_ASSIGN(fs::path p, file_of(location));
  KORVEL_TRY_ASSIGN(Fd fd, open_read(p));
  struct stat st;
  // Asks the descriptor, not the path: a replacement renames another inode over the name, and the
  // bytes, size and etag returned here must all belong to the file that was opened.
  if (::fstat(fd.fd, &st) != 0) return unexpected(os_error("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return unexpected(ClientError::not_found(fmt::format("not a file: {}", p.string())));
  KORVEL_TRY_ASSIGN(Bytes b, read_at(fd.fd, p, 0, uint64_t(st.st_size)));
  if (b.size() != uint64_t(st.st_size)) {
    return unexpected(ClientError::generic(fmt::format("short read of {}", p.string())));
  }
  const uint64_t n = b.size();
  return GetResult{std::move(b), meta_of(st), {0, n}};
}

Result<GetResult, ClientError> LocalFileStore::get_range(std::string_view location, uint64_t start,
                                                         uint64_t end) {
  KORVEL_TRY_ASSIGN(fs::path p, file_of(location));
  KORVEL_TRY_ASSIGN(Fd fd, open_read(p));
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return unexpected(os_error("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return unexpected(ClientError::not_found(fmt::format("not a file: {}", p.string())));
  const uint64_t size = uint64_t(st.st_size);
  // An end beyond the file is cut, but a start there is an error unless the range is empty. For a
  // file of 10 bytes, 4..20 reads 4..10, 10..10 reads nothing and 10..12 is refused.
  if (end < start || start > size || (start == size && end > start)) {
    return unexpected(ClientError::generic(
        fmt::format("invalid range {}..{} of {} ({} bytes)", start, end, p.string(), size)));
  }
  const uint64_t stop = std::min(end, size);
  KORVEL_TRY_ASSIGN(Bytes b, read_at(fd.fd, p, start, stop - start));
  const uint64_t n = b.size();
  // The range is built from the bytes actually read, so it stays true if the file shrank after the
  // fstat.
  return GetResult{std::move(b), meta_of(st), {start, start + n}};
}

namespace {

// A fresh staging name beside `target` linked to `file`; none when the link cannot be
// made for a reason a copy avoids.
Result<std::optional<fs::path>, ClientError> link_staging(const fs::path& file, const fs::path& target) {
  for (uint64_t n = 1;; ++n) {
    fs::path p = target;
    p += fmt::format("#{}", n);
    if (::link(file.c_str(), p.c_str()) == 0) return std::optional<fs::path>(std::move(p));
    if (errno == EEXIST) continue;
    // These cover another file system, missing support for hard links, a full link count and links
    // refused by permission. The empty result passes through adopt, whose caller can then store
    // the content with put instead.
    if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP || errno == EACCES)
      return std::optional<fs::path>{};
    return unexpected(os_error("link staging file", p, errno));
  }
}

// The mode a put's staging file gets: 0666 less the process's umask (read, not set:
// setting it would race with other threads creating files).
mode_t created_file_mode() {
  // Computed once, on first use; a umask changed later in the process has no effect on it.
  static const mode_t mode = [] {
    // This mask stands when the status file cannot be opened or has no "Umask:" line, giving mode
    // 0644.
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Umask:", 6) == 0) {
          // The value is octal text: "0027" gives a mode of 0640.
          mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
          break;
        }
      std::fclose(f);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

// Takes `file` in without copying its bytes. The staging name is a second link to the same inode,
// so the mode and time set below show through `file` too, and any later write to `file` would
// change the stored object. The original name is left in place.
Result<std::optional<PutResult>, ClientError> LocalFileStore::adopt(std::string_view location, const fs::path& file) {
  KORVEL_TRY_ASSIGN(fs::path target, file_of(location));
  // An empty key or "/" resolves to the root, whose staging name would lie beside it and so
  // outside the store; put and put_multipart check the same.
  if (target == root_) return unexpected(ClientError::invalid_path("the root is not an object"));
  KORVEL_TRY(make_dirs(root_, target.parent_path()));
  std::optional<fs::path> linked;
  KORVEL_TRY_ASSIGN(linked, link_staging(file, target));
  if (!linked) return std::optional<PutResult>{};
  const fs::path& staging = *linked;
  auto fail = [&](ClientError e) -> Result<std::optional<PutResult>, ClientError> {
    ::unlink(staging.c_str());
    return unexpected(std::move(e));
  };
  Fd fd(::open(staging.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail(os_error("open staging file", staging, errno));
  if (::fchmod(fd.fd, created_file_mode()) != 0) return fail(os_error("chmod", staging, errno));
  // The content was written elsewhere and may not have reached the disk yet; it must be durable
  // before the target name points to it.
  if (::fsync(fd.fd) != 0) return fail(os_error("fsync", staging, errno));
  if (auto r = advance_mtime(fd.fd, staging, target); !r) return fail(r.error());
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail(os_error("stat", staging, errno));
  fd = Fd();
  KORVEL_TRY(publish(staging, target, false));
  return std::optional<PutResult>(PutResult{meta_of(st).etag});
}

Result<PutResult, ClientError> LocalFileStore::put(std::string_view location, Bytes body, PutMode mode) {
  KORVEL_TRY_ASSIGN(fs::path target, file_of(location));
  if (target == root_) return unexpected(ClientError::invalid_path("the root is not an object"));
  KORVEL_TRY(make_dirs(root_, target.parent_path()));
  KORVEL_TRY_ASSIGN(auto staged, create_staging(target));
  Fd& fd = staged.first;
  fs::path& staging = staged.second;
  // Every failure between creating the staging file and publishing it has to go through here, or
  // the file would stay behind.
  auto fail = [&](ClientError e) -> Result<PutResult, ClientError> {
    fd = Fd();
    ::unlink(staging.c_str());
    return unexpected(std::move(e));
  };
  if (auto r = write_all(fd.fd, staging, body.span(), 0); !r) return fail(r.error());
  if (::fsync(fd.fd) != 0) return fail(os_error("fsync", staging, errno));
  // Create needs no later time: if there is a target to outdo, the link in publish fails anyway.
  if (mode == PutMode::Overwrite) {
    if (auto r = advance_mtime(fd.fd, staging, target); !r) return fail(r.error());
  }
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail(os_error("stat", staging, errno));
  fd = Fd();
  KORVEL_TRY(publish(staging, target, mode == PutMode::Create));
  return PutResult{meta_of(st).etag};
}

Result<std::unique_ptr<MultipartUpload>, ClientError> LocalFileStore::put_multipart(std::string_view location) {
  KORVEL_TRY_ASSIGN(fs::path target, file_of(location));
  if (target == root_) return unexpected(ClientError::invalid_path("the root is not an object"));
  KORVEL_TRY(make_dirs(root_, target.parent_path()));
  KORVEL_TRY_ASSIGN(auto staged, create_staging(target));
  // Holds the open staging file until complete or abort; the target stays untouched until
  // completion publishes over it.
  auto s = std::make_shared<MultipartState>();
  s->fd = std::move(staged.first);
  s->staging = std::move(staged.second);
  s->target = std::move(target);
  return std::unique_ptr<MultipartUpload>(std::make_unique<LocalMultipart>(std::move(s)));
}

Result<void, ClientError> LocalFileStore::delete_object(std::string_view location) {
  KORVEL_TRY_ASSIGN(fs::path p, file_of(location));
  if (::unlink(p.c_str()) != 0) {
    // Deleting an object that is not there succeeds, so a delete can be repeated. Directories left
    // empty are not removed.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return unexpected(os_error("remove", p, errno));
  }
  return fsync_dir(p.parent_path());
}

Result<std::vector<ListEntry>, ClientError> LocalFileStore::list(std::string_view prefix) {
  // The prefix names a directory; empty segments are dropped so a trailing '/' does
  // not matter. "." and ".." would leave the root and are refused.
  fs::path dir = root_;
  size_t pos = 0;
  while (pos <= prefix.size()) {
    size_t slash = prefix.find('/', pos);
    std::string_view seg = prefix.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "." || seg == "..") {
      return unexpected(ClientError::invalid_path(fmt::format("relative path segment in listing prefix {:?}", prefix)));
    }
    if (!seg.empty()) dir /= seg;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::vector<ListEntry> out;
  std::error_code ec;
  // Prefixes match whole directories, not the beginnings of names: with "ab/x" stored, "ab" lists
  // it and "a" does not. A prefix that names a file or nothing gives an empty list.
  if (!fs::is_directory(dir, ec)) return out;
  auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return unexpected(ClientError::generic(fmt::format("list {}: {}", dir.string(), ec.message())));
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) {  // vanished during the walk
        ec.clear();
        continue;
      }
      return unexpected(ClientError::generic(fmt::format("list {}: {}", dir.string(), ec.message())));
    }
    const fs::path& p = it->path();
    // This skips the entry only; the walk still descends into a directory with such a name, in
    // line with parse_key, which tests just the last segment.
    if (is_reserved_name(p.filename().native())) continue;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      // The entry was removed after the walk saw it, or is a symbolic link whose target is
      // missing.
      if (errno == ENOENT) continue;
      return unexpected(os_error("stat", p, errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Keys are relative to the root, not to the prefix, so they can be passed back to get or
    // delete_object. They come in the order of the walk, unsorted.
    out.push_back(ListEntry{p.lexically_relative(root_).generic_string(), meta_of(st)});
  }
  return out;
}

Result<void, ClientError> LocalFileStore::copy(std::string_view from, std::string_view to) {
  // Holds the whole object in memory, then writes it like any other overwrite, so the copy has its
  // own inode and etag.
  KORVEL_TRY_ASSIGN(GetResult g, get(from));
  KORVEL_TRY(put(to, std::move(g.bytes), PutMode::Overwrite));
  return {};
}

namespace testing {
void set_before_publish_hook(void (*hook)(const char*)) { g_before_publish.store(hook); }
}  // namespace testing

}  // namespace korvel::storage::local_fs
