/*
 * Moves bytes between memory and POSIX descriptors through a writer that gathers small writes, a
 * reader that serves small reads from a read-ahead buffer, and a read-only map of a whole file.
 * Each object owns its descriptor or mapping; -1 or null marks one that is closed, moved from or
 * never opened. Writer calls that depend on the file's real length or contents flush first, so the
 * kernel's view includes the buffered bytes. Whole files can also join the writer's output by a
 * rename or a copy inside the kernel, and a false result there leaves the caller to write the
 * bytes itself.
 */
#include "utils/buffered_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace korvel::utils {

// The errno value is an argument because callers that close a descriptor first must save it before
// close() can overwrite it.
IoError IoError::from_errno(std::string_view what, std::string_view path, int err) {
  Kind k = Kind::Other;
  if (err == ENOENT) k = Kind::NotFound;
  else if (err == EACCES || err == EPERM) k = Kind::PermissionDenied;
  else if (err == EINTR) k = Kind::Interrupted;
  return {k, fmt::format("{} {}: {}", what, path, std::strerror(err))};
}

// The move constructor also lands here with fd_ still -1, so it has nothing to flush or close. An
// open target writes out its own buffer first, and an error from that is lost.
BufferedFileWriter& BufferedFileWriter::operator=(BufferedFileWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      (void)flush();
      ::close(fd_);
    }
    // Leaves o with no descriptor, so its destructor cannot close the one now owned here.
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    buf_ = std::move(o.buf_);
    used_ = std::exchange(o.used_, 0);
    written_ = o.written_;
    write_fn_ = o.write_fn_;
  }
  return *this;
}

BufferedFileWriter::~BufferedFileWriter() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

Result<BufferedFileWriter, IoError> BufferedFileWriter::create(const std::string& path, size_t buffer_size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(IoError::from_errno("create", path, errno));
  BufferedFileWriter w;
  w.fd_ = fd;
  w.path_ = path;
  w.buf_.resize(std::max<size_t>(buffer_size, 1));
  return w;
}

Result<BufferedFileWriter, IoError> BufferedFileWriter::open_append(const std::string& path, size_t buffer_size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno("open", path, errno));
  BufferedFileWriter w;
  w.fd_ = fd;
  w.path_ = path;
  w.buf_.resize(std::max<size_t>(buffer_size, 1));
  return w;
}

Result<void, IoError> write_all_fd(int fd, std::span<const uint8_t> bytes, std::string_view path,
                                   long (*write_fn)(int, const void*, size_t)) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = write_fn ? write_fn(fd, p, n) : ::write(fd, p, n);
    if (w < 0) {
      // An interrupted call took no bytes, so the same range is offered again.
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno("write", path, errno));
    }
    // A device that takes nothing would otherwise be asked again forever.
    if (w == 0) return unexpected(IoError::other(fmt::format("write {}: wrote 0 bytes", path)));
    // The kernel may take only part: if 6 of 10 bytes go out, the next call gets the remaining 4.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<void, IoError> BufferedFileWriter::write_through(const uint8_t* p, size_t n) {
  return write_all_fd(fd_, std::span<const uint8_t>(p, n), path_, write_fn_);
}

Result<void, IoError> BufferedFileWriter::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return unexpected(IoError::other("write to a closed file " + path_));
  // An empty span may carry a null pointer, which memcpy must not see.
  if (bytes.empty()) return {};
  // With a buffer of 8 and 5 bytes used, a 3-byte write still fits without a flush, while a 4-byte
  // one flushes and is then buffered. A write of 8 or more skips the buffer, but only after the
  // flush, which keeps the bytes in order.
  if (used_ + bytes.size() > buf_.size()) {
    KORVEL_TRY(flush());
    if (bytes.size() >= buf_.size()) {
      KORVEL_TRY(write_through(bytes.data(), bytes.size()));
      written_ += bytes.size();
      return {};
    }
  }
  std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  written_ += bytes.size();
  return {};
}

Result<void, IoError> BufferedFileWriter::flush() {
  if (fd_ < 0) return unexpected(IoError::other("flush of a closed file " + path_));
  if (used_ == 0) return {};
  auto r = write_through(buf_.data(), used_);
  // Emptied even when the write failed: part of the buffer may already be in the file, and a later
  // flush, such as the destructor's, would write that part twice.
  used_ = 0;
  return r;
}

Result<bool, IoError> BufferedFileWriter::adopt_file(const std::string& path, uint64_t length) {
  if (fd_ < 0 || written_ != 0 || used_ != 0) return false;
  struct stat mine, theirs;
  // Everything that can refuse is checked before the rename, since false must mean that nothing
  // changed. The mode is also read now because the rename replaces the file it belongs to.
  if (::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &theirs) != 0) return false;
  if (!S_ISREG(theirs.st_mode) || uint64_t(theirs.st_size) != length) return false;
  if (::rename(path.c_str(), path_.c_str()) != 0) return false;
  // The name is the adopted file's from here on: a failure leaves this writer closed.
  ::close(std::exchange(fd_, -1));
  // The old descriptor still referred to the replaced file, so the path is opened again to reach
  // the adopted one; O_APPEND puts later writes after its contents.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno("open", path_, errno));
  if (::fchmod(fd, mine.st_mode & 07777) != 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(IoError::from_errno("chmod", path_, err));
  }
  fd_ = fd;
  // The adopted bytes count as if write() had accepted them.
  written_ = length;
  return true;
}

namespace {

// The errors of a first copy_file_range that mean the kernel will not copy between
// these two files at all.
bool copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF || err == ETXTBSY;
}

// Closes its descriptor on each way out of append_file.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<bool, IoError> BufferedFileWriter::append_file(const std::string& path, uint64_t length) {
#if defined(__linux__)
  if (fd_ < 0) return false;
  // Buffered bytes must reach the file before its size is taken below, as that size is where the
  // copy starts.
  KORVEL_TRY(flush());
  OwnedFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return unexpected(IoError::from_errno("open", path, errno));
  struct stat theirs, mine;
  if (::fstat(in.fd, &theirs) != 0 || !S_ISREG(theirs.st_mode) || uint64_t(theirs.st_size) != length) return false;
  if (::fstat(fd_, &mine) != 0) return unexpected(IoError::from_errno("stat", path_, errno));
  // The writer's own descriptor may be in append mode, which the kernel copy refuses.
  OwnedFd out{::open(path_.c_str(), O_WRONLY | O_CLOEXEC)};
  if (out.fd < 0) return false;
  // Explicit offsets drive the copy, and the kernel advances both. Appending 50 bytes to a file of
  // 100 moves `from` from 0 to 50 and `to` from 100 to 150.
  loff_t from = 0, to = mine.st_size;
  while (uint64_t(from) < length) {
    const ssize_t n = ::copy_file_range(in.fd, &from, out.fd, &to, size_t(length - uint64_t(from)), 0);
    if (n < 0 && errno == EINTR) continue;
    // False is possible only while nothing has been copied. After the first byte the same errno is
    // a real failure, because a caller falling back to its own copy would append the start twice.
    if (n < 0 && from == 0 && copy_unsupported(errno)) return false;
    if (n < 0) return unexpected(IoError::from_errno("copy_file_range", path_, errno));
    // No progress means the source ended before `length`; without this check the loop would never
    // finish.
    if (n == 0) return unexpected(IoError::other(fmt::format("copy_file_range {}: {} ended early", path_, path)));
  }
  // The copy went through another descriptor, so fd_ still stands at the old end unless it is in
  // append mode. Without the seek the next flush would overwrite the copied bytes.
  if (::lseek(fd_, 0, SEEK_END) < 0) return unexpected(IoError::from_errno("seek", path_, errno));
  written_ += length;
  return true;
#else
  (void)path;
  (void)length;
  return false;
#endif
}

Result<void, IoError> BufferedFileWriter::sync() {
  // On a closed writer flush() fails first, so fsync never gets -1.
  KORVEL_TRY(flush());
  if (::fsync(fd_) != 0) return unexpected(IoError::from_errno("fsync", path_, errno));
  return {};
}

Result<void, IoError> BufferedFileWriter::close() {
  if (fd_ < 0) return {};
  auto r = flush();
  // The descriptor is given up whatever happens, so a second close() returns success and the
  // destructor does nothing. If both steps fail, the flush error is the one reported.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && r) return unexpected(IoError::from_errno("close", path_, errno));
  return r;
}

Result<void, IoError> BufferedFileWriter::set_len(uint64_t len) {
  KORVEL_TRY(flush());
  if (::ftruncate(fd_, off_t(len)) != 0) return unexpected(IoError::from_errno("truncate", path_, errno));
  return {};
}

Result<uint64_t, IoError> BufferedFileWriter::file_len() {
  KORVEL_TRY(flush());
  struct stat st;
  if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno("stat", path_, errno));
  return uint64_t(st.st_size);
}

Result<std::vector<uint8_t>, IoError> read_file(const std::string& path) {
  // A one-byte buffer makes each read below go straight into `out`, with no second copy.
  KORVEL_TRY_ASSIGN(auto reader, BufferedFileReader::open(path, 1));
  KORVEL_TRY_ASSIGN(uint64_t len, file_length(path));
  std::vector<uint8_t> out(len);
  size_t got = 0;
  while (got < out.size()) {
    KORVEL_TRY_ASSIGN(size_t n, reader.read(out.data() + got, out.size() - got));
    if (n == 0) break;
    got += n;
  }
  // A file that shrank after its length was taken yields only the bytes read; one that grew is cut
  // at the earlier length.
  out.resize(got);
  return out;
}

Result<void, IoError> sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno("open", path, errno));
  const int r = ::fsync(fd);
  // Saved before close() can change it.
  const int err = errno;
  ::close(fd);
  if (r != 0) return unexpected(IoError::from_errno("fsync", path, err));
  return {};
}

Result<uint64_t, IoError> file_length(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return unexpected(IoError::from_errno("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

// Bytes read ahead but not yet handed out move along with pos_ and end_, so reading continues
// without a gap.
BufferedFileReader& BufferedFileReader::operator=(BufferedFileReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    buf_ = std::move(o.buf_);
    pos_ = o.pos_;
    end_ = o.end_;
    o.fd_ = -1;
  }
  return *this;
}

BufferedFileReader::~BufferedFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<BufferedFileReader, IoError> BufferedFileReader::open(const std::string& path,
                                                             size_t buffer_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno("open", path, errno));
  BufferedFileReader r;
  r.fd_ = fd;
  r.path_ = path;
  r.buf_.resize(buffer_size == 0 ? 1 : buffer_size);
  return r;
}

// Unread bytes are those in [pos_, end_), and they are handed out before the kernel is asked
// again. With 3 left, a request for 10 returns 3, so a short count does not mean end of file.
Result<size_t, IoError> BufferedFileReader::read(uint8_t* out, size_t len) {
  if (pos_ == end_) {
    if (len >= buf_.size()) {  // large reads bypass the buffer
      for (;;) {
        ssize_t n = ::read(fd_, out, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(IoError::from_errno("read", path_, errno));
        return static_cast<size_t>(n);
      }
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unexpected(IoError::from_errno("read", path_, errno));
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      break;
    }
    // At end of file both positions are 0, so the next call asks the kernel again.
    if (end_ == 0) return size_t{0};
  }
  size_t take = std::min(len, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

// Loops because read() may return less than asked. On false, a `*partial` of 0 means a clean end
// and a larger value a cut-off record; it is not set on success or on an error. A `len` of 0
// succeeds without reading.
Result<bool, IoError> BufferedFileReader::read_exact(uint8_t* out, size_t len, size_t* partial) {
  size_t got = 0;
  while (got < len) {
    KORVEL_TRY_ASSIGN(size_t n, read(out + got, len - got));
    if (n == 0) {
      if (partial) *partial = got;
      return false;
    }
    got += n;
  }
  return true;
}

// Spans taken from the old mapping dangle after this, while those taken from `o` stay valid
// because its mapping keeps its address.
MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Result<MappedFile, IoError> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return unexpected(IoError::from_errno("stat", path, e));
  }
  MappedFile m;
  // Mapping an empty file fails on Linux: an empty file is an empty view.
  if (st.st_size > 0) {
    // A mapping outlives the descriptor it was made from, so the descriptor is closed below and
    // only the address and size are kept.
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return unexpected(IoError::from_errno("mmap", path, e));
    }
    m.data_ = static_cast<const uint8_t*>(p);
    m.size_ = static_cast<size_t>(st.st_size);
  }
  ::close(fd);
  return m;
}

}  // namespace korvel::utils
