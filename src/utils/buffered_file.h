// Buffered sequential file writing and reading over POSIX descriptors, for scratch,
// spill and build files. Both keep their own buffer (no stdio), report every failure as
// an IoError and retry only calls interrupted by a signal. Not thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/byte_sink.h"
#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::utils {

// A buffered sequential writer of one file: scratch, spill and build output files. A
// write the kernel accepts none of is an I/O error, never a retry loop. The destructor
// flushes what is buffered (errors are lost there: call close() to see them).
class BufferedFileWriter final : public ByteSink {
 public:
  BufferedFileWriter() = default;
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
  BufferedFileWriter(BufferedFileWriter&& o) noexcept { *this = std::move(o); }
  BufferedFileWriter& operator=(BufferedFileWriter&& o) noexcept;
  ~BufferedFileWriter() override;

  // Creates or truncates `path` (mode 0666 less the umask) with a buffer of `buffer_size`.
  static Result<BufferedFileWriter, IoError> create(const std::string& path, size_t buffer_size);
  // Opens an existing file for appending (never creates it).
  static Result<BufferedFileWriter, IoError> open_append(const std::string& path, size_t buffer_size);

  Result<void, IoError> write(std::span<const uint8_t> bytes) override;
  Result<void, IoError> write(const void* data, size_t len) {
    return write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len));
  }
  Result<void, IoError> flush() override;
  // Before the first write: renames the file at `path` (exactly `length` bytes) over this
  // writer's own file, keeping this file's permissions, and appends after it. False when
  // something was written already, the length differs or the rename fails (another file
  // system): nothing changed then.
  Result<bool, IoError> adopt_file(const std::string& path, uint64_t length) override;
  // Flushes, then appends the file at `path` (exactly `length` bytes) with
  // copy_file_range. False when the length differs or the kernel cannot copy between
  // the two files (another file system, no support): nothing changed then.
  Result<bool, IoError> append_file(const std::string& path, uint64_t length) override;
  // Flushes, then forces the file's data to stable storage.
  Result<void, IoError> sync();
  // Flushes and closes; the writer is unusable afterwards.
  Result<void, IoError> close();
  // Flushes, then cuts or extends the file to `len` bytes (appends continue at the end).
  Result<void, IoError> set_len(uint64_t len);
  // The file's length after a flush.
  Result<uint64_t, IoError> file_len();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Bytes accepted by write() since the writer was opened.
  uint64_t bytes_written() const { return written_; }

  // The write(2) the writer uses; tests replace it to reach the failure paths.
  using WriteFn = long (*)(int fd, const void* data, size_t len);
  void set_write_fn_for_test(WriteFn fn) { write_fn_ = fn; }

 private:
  Result<void, IoError> write_through(const uint8_t* p, size_t n);

  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  WriteFn write_fn_ = nullptr;
};

// Writes all of `bytes` to `fd` at its current position, retrying only calls a signal
// interrupted: a call that takes no byte is an error, never asked again. `path` names
// the file in errors; `write_fn` replaces write(2) (tests only).
Result<void, IoError> write_all_fd(int fd, std::span<const uint8_t> bytes, std::string_view path,
                                   long (*write_fn)(int, const void*, size_t) = nullptr);

// Reads a whole file into memory.
Result<std::vector<uint8_t>, IoError> read_file(const std::string& path);

// Length of a file from its metadata.
Result<uint64_t, IoError> file_length(const std::string& path);
// Forces the data of the file at `path` to stable storage.
Result<void, IoError> sync_file(const std::string& path);

// Sequential reader with its own buffer.
class BufferedFileReader {
 public:
  BufferedFileReader() = default;
  BufferedFileReader(const BufferedFileReader&) = delete;
  BufferedFileReader& operator=(const BufferedFileReader&) = delete;
  BufferedFileReader(BufferedFileReader&& o) noexcept { *this = std::move(o); }
  BufferedFileReader& operator=(BufferedFileReader&& o) noexcept;
  ~BufferedFileReader();

  static Result<BufferedFileReader, IoError> open(const std::string& path, size_t buffer_size);
  // Reads up to `len` bytes; returns the count (0 at end of file).
  Result<size_t, IoError> read(uint8_t* out, size_t len);
  // Reads exactly `len` bytes; returns false at a clean end of file before the first byte,
  // and also when the file ends part-way (`*partial` set to the bytes read).
  Result<bool, IoError> read_exact(uint8_t* out, size_t len, size_t* partial = nullptr);

 private:
  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// A read-only memory map of a whole file; an empty file maps to an empty view.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept { *this = std::move(o); }
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();

  static Result<MappedFile, IoError> open(const std::string& path);
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace korvel::utils
