// Buffered sequential file writing and reading over POSIX descriptors, for scratch and
// spill files. Writers keep their own buffer (no stdio), report every failure as an
// IoError and never retry except reads interrupted by a signal. Not thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::utils {

class BufferedFileWriter {
 public:
  BufferedFileWriter() = default;
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
  BufferedFileWriter(BufferedFileWriter&& o) noexcept { *this = std::move(o); }
  BufferedFileWriter& operator=(BufferedFileWriter&& o) noexcept;
  ~BufferedFileWriter();

  // Creates or truncates `path` (mode 0666 less the umask) with a buffer of `buffer_size`.
  static Result<BufferedFileWriter, IoError> create(const std::string& path, size_t buffer_size);

  Result<void, IoError> write(std::span<const uint8_t> bytes);
  Result<void, IoError> write(const void* data, size_t len) {
    return write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len));
  }
  Result<void, IoError> flush();
  // Flushes and closes; the writer is unusable afterwards.
  Result<void, IoError> close();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

// Reads a whole file into memory.
Result<std::vector<uint8_t>, IoError> read_file(const std::string& path);

// Length of a file from its metadata.
Result<uint64_t, IoError> file_length(const std::string& path);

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
