// Reading a superfile's footer: the Parquet file metadata at the end of the file and the
// "krv." key/value entries that locate its regions. The byte layout these functions read
// is written down in superfile/format/FORMAT.md.
//
// FileMetadata keeps the footer's Thrift bytes beside the decoded Parquet metadata so
// that a rewrite can re-emit every field it does not change byte for byte, and so that
// an entry without a value stays distinguishable from one with an empty value.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/format/footer/footer_error.h"
#include "superfile/format/footer/thrift_walker.h"
#include "utils/result.h"

namespace parquet {
class FileMetaData;
}

namespace korvel::superfile::format::footer {

using thrift::KeyValueEntry;
using thrift::KeyValueList;

// Key/value entries as readers look them up.
using KvMap = std::map<std::string, std::string>;

// Region keys, in the order full-text, vector, stable ids.
inline constexpr const char* kFtsOffsetKey = "krv.fts.offset";
inline constexpr const char* kFtsLengthKey = "krv.fts.length";
inline constexpr const char* kVecOffsetKey = "krv.vec.offset";
inline constexpr const char* kVecLengthKey = "krv.vec.length";
inline constexpr const char* kIdsOffsetKey = "krv.ids.offset";
inline constexpr const char* kIdsLengthKey = "krv.ids.length";
// True for the six region keys (whole-key comparison).
bool is_region_key(std::string_view key);

// One decoded Parquet footer. Immutable and cheap to copy (shared state).
class FileMetadata {
 public:
  // Decodes the Thrift compact bytes of a FileMetaData (no length, no magic).
  // Failure: Parquet.
  static Result<FileMetadata, FooterError> decode(std::span<const uint8_t> thrift_bytes);
  // Wraps metadata the Parquet library decoded by other means; its Thrift bytes are
  // re-serialised from it.
  static Result<FileMetadata, FooterError> from_parquet(std::shared_ptr<parquet::FileMetaData> md);

  // The Parquet library's view (row groups, schema, row count).
  const std::shared_ptr<parquet::FileMetaData>& parquet() const { return parquet_; }
  // The footer's Thrift bytes.
  std::span<const uint8_t> thrift_bytes() const { return {thrift_->data(), thrift_->size()}; }
  // The raw key/value list in stored order; none when the footer has no list.
  const std::optional<KeyValueList>& key_values() const { return *kv_; }
  // The row count recorded in the footer.
  int64_t num_rows() const;

 private:
  std::shared_ptr<parquet::FileMetaData> parquet_;
  std::shared_ptr<const std::vector<uint8_t>> thrift_;
  std::shared_ptr<const std::optional<KeyValueList>> kv_;
};

// (offset, length) of one region, absolute from the start of the superfile.
struct RegionRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const RegionRange&) const = default;
};

// The three regions a footer names; absent ones are none.
struct RegionRanges {
  std::optional<RegionRange> fts;
  std::optional<RegionRange> vec;
  std::optional<RegionRange> ids;
  bool operator==(const RegionRanges&) const = default;
};

// The footer of a whole Parquet file held in memory.
// Failure: Malformed "not a Parquet file (missing PAR1)", Malformed "footer length out
// of range", Parquet for an undecodable footer.
Result<FileMetadata, FooterError> read_file_metadata(std::span<const uint8_t> file);

// The footer key/value entries of a whole superfile (or any Parquet file) in memory.
Result<KvMap, FooterError> read_kv_metadata(std::span<const uint8_t> file);

// The key/value map of decoded metadata: entries without a value are skipped, a
// repeated key keeps its last value.
KvMap extract_kv_map(const FileMetadata& md);

// The region ranges of the footer, or none when a region's keys are malformed (only one
// of the pair, or a value that is not a decimal). Nothing is compared with the file
// length: callers check offset + length themselves.
std::optional<RegionRanges> resolved_regions(const FileMetadata& md);

// Whether one of the six region keys occurs more than once in the raw list (entries
// without a value included).
bool has_duplicated_region_key(const FileMetadata& md);

}  // namespace korvel::superfile::format::footer
