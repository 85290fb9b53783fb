/*
 * Implements the file access of the index writer. RwFile sends each operation either to a
 * descriptor or to a byte vector, depending on whether mem_ is set. BucketSet collects appends in
 * one buffer per bucket and reaches the files through fd_for, which opens them on demand and
 * closes the least recently used one at the cap. Its users append first and then call finish(),
 * which writes out what is still buffered. The descriptor limit functions supply a value for that
 * cap.
 */
#include "superfile/vector/writer_io.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace korvel::superfile::vector {

BuildError build_from_vector(const VectorError& e) {
  if (e.kind() == VectorError::Kind::VectorSchemaMismatch) return build_schema(e.text());
  // Other kinds survive only as text inside an I/O error.
  return BuildError::from_io(IoError::other(e.to_string()));
}

// ---------------------------------------------------------------- RwFile

RwFile& RwFile::operator=(RwFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
    path_ = std::move(o.path_);
    mem_ = std::move(o.mem_);
    // A moved-from optional stays engaged, which would leave the source posing as an in-memory
    // file.
    o.mem_.reset();
  }
  return *this;
}

RwFile::~RwFile() {
  // The result of close is dropped, so a caller that must know its data reached the device calls
  // sync() first.
  if (fd_ >= 0) ::close(fd_);
}

Result<RwFile, IoError> RwFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(IoError::from_errno("create", path.string(), errno));
  RwFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

RwFile RwFile::in_memory() {
  RwFile f;
  f.mem_.emplace();
  return f;
}

std::vector<uint8_t> RwFile::take_bytes() {
  if (!mem_) return {};
  std::vector<uint8_t> out = std::move(*mem_);
  // Moving leaves the vector's contents unspecified; clearing makes it empty, and mem_ stays set,
  // so this remains an in-memory file.
  mem_->clear();
  return out;
}

Result<void, IoError> RwFile::set_len(uint64_t len) {
  if (mem_) {
    mem_->resize(len, 0);
    return {};
  }
  if (::ftruncate(fd_, off_t(len)) != 0) return unexpected(IoError::from_errno("truncate", path_.string(), errno));
  return {};
}

Result<void, IoError> RwFile::pwrite_all(uint64_t offset, std::span<const uint8_t> bytes) {
  if (mem_) {
    // A gap is filled with zeros: 4 bytes written at 16 into a 10-byte file give 20 bytes, with 10
    // to 15 zero.
    if (offset + bytes.size() > mem_->size()) mem_->resize(offset + bytes.size(), 0);
    if (!bytes.empty()) std::memcpy(mem_->data() + offset, bytes.data(), bytes.size());
    return {};
  }
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    // May write less than asked, so the loop goes on from where it stopped. After an error the
    // earlier part stays in the file.
    const ssize_t w = ::pwrite(fd_, p, n, off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno("write", path_.string(), errno));
    }
    // Treated as a failure, because retrying without progress could loop forever.
    if (w == 0) return unexpected(IoError::other("write " + path_.string() + ": wrote 0 bytes"));
    p += w;
    n -= size_t(w);
    offset += uint64_t(w);
  }
  return {};
}

Result<void, IoError> RwFile::pread_exact(uint64_t offset, std::span<uint8_t> out) {
  if (mem_) {
    // Comparing against the remaining size, after the offset test, avoids a sum that could wrap.
    if (offset > mem_->size() || out.size() > mem_->size() - offset)
      return unexpected(IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer: in-memory file"});
    if (!out.empty()) std::memcpy(out.data(), mem_->data() + offset, out.size());
    return {};
  }
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    const ssize_t r = ::pread(fd_, p, n, off_t(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno("read", path_.string(), errno));
    }
    if (r == 0) return unexpected(IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer: " + path_.string()});
    p += r;
    n -= size_t(r);
    offset += uint64_t(r);
  }
  return {};
}

Result<void, IoError> RwFile::sync() {
  if (mem_) return {};
  if (::fsync(fd_) != 0) return unexpected(IoError::from_errno("fsync", path_.string(), errno));
  return {};
}

void start_writeback(const std::filesystem::path& path) {
#if defined(__linux__)
  // The call below works on the file's cached pages, not on one descriptor's writes, so a fresh
  // read-only descriptor will do. Offset 0 with length 0 means up to the end of the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
#else
  (void)path;
#endif
}

Result<uint64_t, IoError> copy_file_to(const std::filesystem::path& path, ByteSink& sink, size_t piece) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno("open", path.string(), errno));
  // A piece of 0 is raised to 1; a zero-length read would return 0 and pass for the end of the
  // file.
  std::vector<uint8_t> buf(std::max<size_t>(piece, 1));
  uint64_t total = 0;
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return unexpected(IoError::from_errno("read", path.string(), err));
    }
    if (r == 0) break;
    // On failure the sink keeps the pieces it was already given.
    if (auto w = sink.write(std::span<const uint8_t>(buf.data(), size_t(r))); !w) {
      ::close(fd);
      return unexpected(w.error());
    }
    total += uint64_t(r);
  }
  ::close(fd);
  return total;
}

// ---------------------------------------------------------------- descriptor limit

uint64_t raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
  struct rlimit rl;
  // An unlimited or unreadable limit is reported as 1048576. The limit is read again on each call,
  // so a failed raise simply yields the old value.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return uint64_t(rl.rlim_cur);
}

namespace {
std::atomic<size_t> g_cap_override{0};
}

size_t bucket_open_file_cap() {
  const size_t o = g_cap_override.load(std::memory_order_relaxed);
  if (o > 0) return o;
  // A limit of 1024 gives 256; a limit of 20 would give 5 and is lifted to 8.
  return std::max<size_t>(8, size_t(raise_open_file_limit() / 4));
}

void set_bucket_open_file_cap_for_testing(size_t cap) { g_cap_override.store(cap, std::memory_order_relaxed); }

// ---------------------------------------------------------------- BucketSet

BucketSet::~BucketSet() {
  // Closes without draining: bytes still buffered are lost unless finish() ran.
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<BucketSet>, IoError> BucketSet::open(std::vector<std::filesystem::path> paths,
                                                            size_t buffer_size, size_t open_cap) {
  auto s = std::make_unique<BucketSet>();
  const size_t k = paths.size();
  s->paths_ = std::move(paths);
  s->bufs_.resize(k);
  // -1 marks a closed bucket; lru_pos_[c] is meaningful only while fds_[c] is open.
  s->fds_.assign(k, -1);
  s->lru_pos_.resize(k);
  s->buffer_size_ = std::max<size_t>(buffer_size, 64);
  s->open_cap_ = std::max<size_t>(open_cap, 1);
  for (size_t c = 0; c < k; ++c) {
    // Creates each file and closes it at once, so the number of buckets is not bound by the
    // descriptor limit. fd_for depends on this, as it opens without O_CREAT.
    const int fd = ::open(s->paths_[c].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(IoError::from_errno("create", s->paths_[c].string(), errno));
    ::close(fd);
  }
  return s;
}

std::unique_ptr<BucketSet> BucketSet::in_memory(uint64_t k) {
  auto s = std::make_unique<BucketSet>();
  // Only the buffers are sized. paths_, fds_ and lru_pos_ stay empty, so append() and finish()
  // must return before touching them.
  s->bufs_.resize(k);
  s->memory_ = true;
  return s;
}

// The bucket must be open. Its buffer is untouched, so closing loses no pending bytes.
void BucketSet::close_one(uint64_t c) {
  ::close(fds_[c]);
  fds_[c] = -1;
  lru_.erase(lru_pos_[c]);
  --open_;
}

// The descriptor returned is good only until a call for another bucket, which may close it. With a
// cap of 2 and buckets 0 and 1 opened in that order, asking for 2 closes 0 first, so the cap is
// not exceeded even briefly.
Result<int, IoError> BucketSet::fd_for(uint64_t c) {
  if (fds_[c] >= 0) {
    // Splicing moves the node without invalidating its iterator, so lru_pos_[c] stays correct.
    lru_.splice(lru_.begin(), lru_, lru_pos_[c]);
    return fds_[c];
  }
  while (open_ >= open_cap_ && !lru_.empty()) close_one(lru_.back());
  // O_APPEND makes a bucket that was closed at the cap continue at its end instead of overwriting
  // its start.
  const int fd = ::open(paths_[c].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno("open", paths_[c].string(), errno));
  fds_[c] = fd;
  lru_.push_front(c);
  lru_pos_[c] = lru_.begin();
  ++open_;
  return fd;
}

Result<void, IoError> BucketSet::drain(uint64_t c) {
  auto& b = bufs_[c];
  if (b.empty()) return {};
  KORVEL_TRY_ASSIGN(int fd, fd_for(c));
  KORVEL_TRY(utils::write_all_fd(fd, b, paths_[c].string()));
  b.clear();
  return {};
}

Result<void, IoError> BucketSet::append(uint64_t c, std::span<const uint8_t> bytes) {
  auto& b = bufs_[c];
  if (memory_) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return {};
  }
  // With a 64-byte buffer holding 60, appending 10 drains the 60 and buffers the 10; appending 100
  // drains and then writes the 100 directly. Draining first keeps the bytes in append order.
  if (b.size() + bytes.size() > buffer_size_) {
    KORVEL_TRY(drain(c));
    if (bytes.size() >= buffer_size_) {
      KORVEL_TRY_ASSIGN(int fd, fd_for(c));
      return utils::write_all_fd(fd, bytes, paths_[c].string());
    }
  }
  // Reserved on first use, so a bucket that receives nothing costs no buffer.
  if (b.capacity() == 0) b.reserve(buffer_size_);
  b.insert(b.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void, IoError> BucketSet::finish(bool sync) {
  if (memory_) return {};
  for (uint64_t c = 0; c < paths_.size(); ++c) {
    KORVEL_TRY(drain(c));
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<uint8_t>().swap(bufs_[c]);
    if (sync) {
      // The file may have been closed at the cap or never opened; fsync on a new descriptor still
      // covers data written through earlier ones.
      KORVEL_TRY_ASSIGN(int fd, fd_for(c));
      if (::fsync(fd) != 0) return unexpected(IoError::from_errno("fsync", paths_[c].string(), errno));
    }
    if (fds_[c] >= 0) close_one(c);
  }
  return {};
}

}  // namespace korvel::superfile::vector
