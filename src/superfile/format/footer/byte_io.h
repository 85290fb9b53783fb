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
#include "utils/byte_sink.h"
#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::superfile::format::footer {

// Destinations are the engine's byte sinks.
using ByteWriter = utils::ByteSink;
using VectorByteWriter = utils::AppendSink;
using CountingWriter = utils::CountingSink;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `len` bytes into `out`; 0 only at the end of the stream.
  virtual Result<size_t, utils::IoError> read(uint8_t* out, size_t len) = 0;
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

}  // namespace korvel::superfile::format::footer
