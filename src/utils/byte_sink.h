// ByteSink: where an encoder streams its output (a region, a footer, a spill record).
// A write takes every byte or fails; nothing is retried above it. Sinks are not
// thread-safe, and a sink that wraps another needs that one to outlive it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::utils {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes` or fails.
  virtual Result<void, IoError> write(std::span<const uint8_t> bytes) = 0;
  // Hands buffered bytes to the layer below.
  virtual Result<void, IoError> flush() { return {}; }
  // Takes the file at `path`, `length` bytes long, as the first bytes of this sink by
  // moving it rather than copying it; the sink must have taken nothing yet. True: the
  // file is this sink's now and `path` no longer names it. False: nothing changed, and
  // the caller writes the bytes itself. Only a sink over a file of its own can.
  virtual Result<bool, IoError> adopt_file(const std::string& path, uint64_t length) {
    (void)path;
    (void)length;
    return false;
  }
  // Appends the whole file at `path`, `length` bytes long, by a copy inside the kernel
  // rather than through a buffer of ours. True: the bytes are this sink's. False:
  // nothing changed, and the caller copies the bytes itself. Only a sink over a file of
  // its own can.
  virtual Result<bool, IoError> append_file(const std::string& path, uint64_t length) {
    (void)path;
    (void)length;
    return false;
  }
};

// Collects everything in its own buffer.
class MemorySink final : public ByteSink {
 public:
  Result<void, IoError> write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<uint8_t> bytes;
};

// Appends to a caller-owned vector, which must outlive the sink.
class AppendSink final : public ByteSink {
 public:
  explicit AppendSink(std::vector<uint8_t>& out) : out_(out) {}
  Result<void, IoError> write(std::span<const uint8_t> b) override {
    out_.insert(out_.end(), b.begin(), b.end());
    return {};
  }

 private:
  std::vector<uint8_t>& out_;
};

// Counts the bytes the inner sink accepted: from an empty destination, the count is the
// offset of the next byte.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& inner) : inner_(inner) {}
  Result<void, IoError> write(std::span<const uint8_t> b) override {
    KORVEL_TRY(inner_.write(b));
    count_ += b.size();
    return {};
  }
  Result<void, IoError> flush() override { return inner_.flush(); }
  Result<bool, IoError> adopt_file(const std::string& path, uint64_t length) override {
    if (count_ != 0) return false;
    KORVEL_TRY_ASSIGN(bool taken, inner_.adopt_file(path, length));
    if (taken) count_ = length;
    return taken;
  }
  Result<bool, IoError> append_file(const std::string& path, uint64_t length) override {
    KORVEL_TRY_ASSIGN(bool taken, inner_.append_file(path, length));
    if (taken) count_ += length;
    return taken;
  }
  uint64_t count() const { return count_; }

 private:
  ByteSink& inner_;
  uint64_t count_ = 0;
};

}  // namespace korvel::utils
