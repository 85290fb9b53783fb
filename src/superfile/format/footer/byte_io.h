// The byte sinks and sources a splice writes to and reads from. Destinations are any
// ByteWriter (a growable buffer, a buffered file, a caller's own writer); region streams
// are any ByteReader positioned at the start of the region's bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/buffered_file.h"
#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::superfile::format::footer {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `bytes` or fails.
  virtual Result<void, utils::IoError> write(std::span<const uint8_t> bytes) = 0;
  virtual Result<void, utils::IoError> flush() = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `len` bytes into `out`; 0 only at the end of the stream.
  virtual Result<size_t, utils::IoError> read(uint8_t* out, size_t len) = 0;
};

// Appends to a caller-owned vector.
class VectorByteWriter final : public ByteWriter {
 public:
  explicit VectorByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  Result<void, utils::IoError> write(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<void, utils::IoError> flush() override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

// Writes through a caller-owned buffered file writer.
class FileByteWriter final : public ByteWriter {
 public:
  explicit FileByteWriter(utils::BufferedFileWriter& w) : w_(w) {}
  Result<void, utils::IoError> write(std::span<const uint8_t> bytes) override { return w_.write(bytes); }
  Result<void, utils::IoError> flush() override { return w_.flush(); }

 private:
  utils::BufferedFileWriter& w_;
};

// Reads a caller-owned span.
class SpanByteReader final : public ByteReader {
 public:
  explicit SpanByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<size_t, utils::IoError> read(uint8_t* out, size_t len) override;

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Reads through a caller-owned buffered file reader.
class FileByteReader final : public ByteReader {
 public:
  explicit FileByteReader(utils::BufferedFileReader& r) : r_(r) {}
  Result<size_t, utils::IoError> read(uint8_t* out, size_t len) override { return r_.read(out, len); }

 private:
  utils::BufferedFileReader& r_;
};

// A writer adaptor counting the bytes the destination accepted. A splice starts on an
// empty destination, so the count is the absolute offset of the next byte.
class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(ByteWriter& inner) : inner_(inner) {}
  Result<void, utils::IoError> write(std::span<const uint8_t> bytes) override {
    KORVEL_TRY(inner_.write(bytes));
    count_ += bytes.size();
    return {};
  }
  Result<void, utils::IoError> flush() override { return inner_.flush(); }
  uint64_t count() const { return count_; }

 private:
  ByteWriter& inner_;
  uint64_t count_ = 0;
};

}  // namespace korvel::superfile::format::footer
