// The full-text region "KRVFTS01": the whole keyword index of one superfile, written by
// `assemble_and_write_blob` at the end of a build and parsed by `RegionView`.
//
// Layout (little-endian, unaligned, no padding; every section followed by its CRC-32C):
//   header (56)    magic "KRVFTS01" | u32 version (7, or 8 with a doc-map) | u32 n_columns
//                  | u32 n_docs | u32 n_terms | u64 dict_offset (= 56) | u64 postings_offset
//                  | u64 doc_lengths_offset | u64 positions_offset
//   dictionary     term-block dictionary over all columns (keys column 0x1F term) + CRC
//   postings       term bodies back to back + CRC
//   positions      positions streams of block-form positional terms + CRC
//   doc_map        version 8 only: u32 row per document + CRC
//   directory      per column 16 bytes: u32 column_id | u64 array_offset | u32 avgdl_milli;
//                  then the CRC of the entries
//   doc lengths    per column: u16 per document + CRC
// postings_offset = 56 + dict_len + 4; positions_offset = postings_offset + postings_len + 4;
// P = positions_offset + positions_len + 4; doc_lengths_offset = P (+ 4 n_docs + 4 with a
// doc-map). An empty section still carries its CRC (0).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "superfile/fts/term_body.h"
#include "utils/buffered_file.h"
#include "utils/byte_sink.h"
#include "utils/io_error.h"
#include "utils/result.h"
#include "utils/terms/term_blocks.h"

namespace korvel::superfile::fts::region {

using utils::IoError;

inline constexpr char kMagic[8] = {'K', 'R', 'V', 'F', 'T', 'S', '0', '1'};
inline constexpr size_t kHeaderLen = 56;
inline constexpr uint32_t kVersionNoDocMap = 7;
inline constexpr uint32_t kVersionDocMap = 8;
inline constexpr size_t kScratchBuffer = 8 * 1024;
inline constexpr size_t kCopyBuffer = 64 * 1024;

// The output of a region: the superfile build's region stream.
using ByteSink = utils::ByteSink;
using VectorByteSink = utils::MemorySink;

// The build's scratch directory "korvel-fts-XXXXXX", removed with its contents on drop.
class ScratchDir {
 public:
  ScratchDir() = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchDir& operator=(ScratchDir&& o) noexcept;
  ~ScratchDir() { remove(); }

  // Creates a fresh directory under `root` (the system temporary directory when empty).
  static Result<ScratchDir, IoError> create(const std::string& root);
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Removes the directory and everything in it (errors are ignored).
  void remove();

 private:
  std::string path_;
};

// A scratch file written through a buffer with a running length and CRC-32C.
struct ScratchSink {
  utils::BufferedFileWriter writer;
  std::string path;
  uint64_t len = 0;
  uint32_t crc = 0;

  static Result<ScratchSink, IoError> create(const std::string& path);
  Result<void, IoError> write(std::span<const uint8_t> bytes);
};

// The dictionary of a finish: streamed to "korvel_fts_dict.bin", collected in memory in
// any order, or written in memory from keys that arrive strictly ascending (a finish
// from memory alone: no map to fill and walk again). All three give the same bytes.
struct StreamingDict {
  utils::terms::TermBlockWriter<utils::BufferedFileWriter> writer;
  std::string path;
};
struct SortedMemoryDict {
  utils::terms::TermBlockWriter<utils::terms::VectorSink> writer{utils::terms::VectorSink{}};
};
using DictSink = std::variant<utils::terms::TermDictBuilder, StreamingDict, SortedMemoryDict>;

// Inserts one entry into either dictionary form.
Result<void, IoError> dict_insert(DictSink& dict, std::string_view key,
                                  const utils::terms::DictEntry& value);

// Everything the assembly consumes.
struct AssemblyParts {
  ScratchSink postings;
  ScratchSink positions;
  DictSink dict;
  std::vector<float> avgdl;                                // per column
  std::vector<std::optional<std::vector<uint32_t>>> doc_lengths;  // per column, capped
  std::optional<std::vector<uint32_t>> doc_map;
  uint32_t n_columns = 0;
  uint32_t n_docs = 0;
  uint64_t n_terms = 0;
  ScratchDir scratch;
  term_body::FinishProfile profile;
};

// avgdl x 1000 rounded half away from zero in f32, saturated to u32 (NaN, negative -> 0).
uint32_t avgdl_milli(float avgdl);

// Writes the complete region to `out` and removes the scratch directory (also on error).
Result<void, IoError> assemble_and_write_blob(AssemblyParts parts, ByteSink& out);

struct RegionHeader {
  uint32_t version = 0;
  uint32_t n_columns = 0;
  uint32_t n_docs = 0;
  uint32_t n_terms = 0;
  uint64_t dict_offset = 0;
  uint64_t postings_offset = 0;
  uint64_t doc_lengths_offset = 0;
  uint64_t positions_offset = 0;

  std::vector<uint8_t> encode() const;
  // The fields of the first 56 bytes, unchecked (none when fewer are given). The magic
  // is checked apart (`has_magic`), so each reader reports it in its own error type.
  static std::optional<RegionHeader> decode(std::span<const uint8_t> bytes);
  static bool has_magic(std::span<const uint8_t> bytes);
};

// Where the sections of a region lie: each [start, end) is followed by its 4-byte CRC.
struct RegionSections {
  uint64_t dict_start = 0, dict_end = 0;
  uint64_t postings_start = 0, postings_end = 0;
  uint64_t positions_start = 0, positions_end = 0;
  uint64_t doc_map_start = 0;  // version 8: n_docs u32 rows, then a CRC
  uint64_t directory_start = 0;
};
// The sections of a region of `size` bytes with header `h`, or the refusal text
// "fts header offsets out of range: ...". Every reader of the region locates its
// sections here.
Result<RegionSections, std::string> locate_sections(const RegionHeader& h, uint64_t size);

struct DocLengthsEntry {
  uint32_t column_id = 0;
  uint64_t array_offset = 0;
  uint32_t avgdl_milli = 0;
  // One 16-byte directory entry (the caller passes at least 16 bytes).
  static DocLengthsEntry decode(std::span<const uint8_t> bytes);
};

// A parsed region: every section located and (optionally) its CRC checked.
struct RegionView {
  RegionHeader header;
  std::span<const uint8_t> dict;
  std::span<const uint8_t> postings;
  std::span<const uint8_t> positions;
  std::optional<std::vector<uint32_t>> doc_map;
  std::vector<DocLengthsEntry> directory;
  std::vector<std::vector<uint16_t>> doc_lengths;

  // Refuses with a message anything out of range, a bad magic or version, or (when
  // `verify_crc`) a checksum mismatch.
  static Result<RegionView, std::string> parse(std::span<const uint8_t> region, bool verify_crc);
};

}  // namespace korvel::superfile::fts::region
