// Errors shared by every manifest blob encoder and decoder (statistics, summaries,
// blooms, centroid sets), and the bounded byte reader they all read through.
// Blobs inside a manifest part carry no magic, version or checksum of their own (the
// part's BLAKE3 name covers them), so every length and count is checked against the
// bytes left before anything is read or allocated.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "utils/result.h"
#include "utils/le_bytes.h"

namespace korvel::supertable::manifest::encoding {

class DecodeError {
 public:
  enum class Kind {
    Truncated,
    InvalidBloomLayout,
    InvalidVectorSummary,
    InvalidTermRange,
    FtsSummaryTooOld,
    ArrowIpc,
    UnexpectedBatchCount,
  };

  static DecodeError truncated(const char* what, uint64_t needed, uint64_t had) {
    DecodeError e(Kind::Truncated);
    e.what_ = what;
    e.needed_ = needed;
    e.had_ = had;
    return e;
  }
  static DecodeError invalid_bloom_layout(uint64_t len) {
    DecodeError e(Kind::InvalidBloomLayout);
    e.needed_ = len;
    return e;
  }
  static DecodeError invalid_vector_summary(std::string text) {
    DecodeError e(Kind::InvalidVectorSummary);
    e.text_ = std::move(text);
    return e;
  }
  static DecodeError invalid_term_range() { return DecodeError(Kind::InvalidTermRange); }
  static DecodeError fts_summary_too_old() { return DecodeError(Kind::FtsSummaryTooOld); }
  static DecodeError arrow_ipc(std::string text) {
    DecodeError e(Kind::ArrowIpc);
    e.text_ = std::move(text);
    return e;
  }
  static DecodeError unexpected_batch_count(uint64_t n) {
    DecodeError e(Kind::UnexpectedBatchCount);
    e.needed_ = n;
    return e;
  }

  Kind kind() const { return kind_; }
  // Truncated: the field being read.
  const char* what() const { return what_; }
  // Truncated: bytes needed; InvalidBloomLayout: the byte length;
  // UnexpectedBatchCount: the batch count.
  uint64_t needed() const { return needed_; }
  // Truncated: bytes left.
  uint64_t had() const { return had_; }
  // InvalidVectorSummary and ArrowIpc: the detail text.
  const std::string& text() const { return text_; }
  std::string to_string() const;

 private:
  explicit DecodeError(Kind k) : kind_(k) {}
  Kind kind_;
  const char* what_ = "";
  uint64_t needed_ = 0;
  uint64_t had_ = 0;
  std::string text_;
};

class EncodeError {
 public:
  enum class Kind { WrongRowCount, ArrowIpc };
  static EncodeError wrong_row_count(int64_t len) {
    EncodeError e(Kind::WrongRowCount);
    e.rows_ = len;
    return e;
  }
  static EncodeError arrow_ipc(std::string text) {
    EncodeError e(Kind::ArrowIpc);
    e.text_ = std::move(text);
    return e;
  }
  Kind kind() const { return kind_; }
  // WrongRowCount: the length of the array that should hold one value.
  int64_t rows() const { return rows_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;

 private:
  explicit EncodeError(Kind k) : kind_(k) {}
  Kind kind_;
  int64_t rows_ = 0;
  std::string text_;
};

// A read position over one byte string. The bytes must outlive the cursor.
struct ByteCursor {
  std::span<const uint8_t> data;
  size_t pos = 0;

  explicit ByteCursor(std::span<const uint8_t> d) : data(d) {}
  size_t remaining() const { return pos >= data.size() ? 0 : data.size() - pos; }
};

// The next n bytes (a view into the cursor's bytes); Truncated naming `what` when fewer
// remain, and then the position is left unchanged.
Result<std::span<const uint8_t>, DecodeError> read_n(ByteCursor& c, uint64_t n, const char* what);
Result<uint32_t, DecodeError> read_u32_le(ByteCursor& c, const char* what);
Result<uint64_t, DecodeError> read_u64_le(ByteCursor& c, const char* what);

}  // namespace korvel::supertable::manifest::encoding
