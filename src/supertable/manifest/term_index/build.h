// Building term-index segments. Each superfile joining the index gets a contribution
// file (one record per term key, ascending); a build merges contributions into one
// segment of finished slice objects, cutting a new slice when the next run would push
// the current one past the slice target.
//
// Contribution "<superfile id>.terms" (a file, or the same bytes in memory): no header,
// records back to back:
//   varint record length L | varint key length K (u32) | K key bytes |
//   one posting (format.h) with superfile 0
// Keys strictly ascending; an empty file is a contribution without keys.
//
// Blocking file I/O on the calling thread; the merge holds one pending record per
// contribution plus the slice being filled, and keeps finished slices in memory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "supertable/manifest/term_index/format.h"
#include "utils/buffered_file.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::term_index::build {

inline constexpr uint64_t SLICE_TARGET_BYTES = 8388608;
inline constexpr size_t kFileBufferBytes = 8192;

// A temporary directory removed with its contents when the last owner goes.
class ScratchOwner {
 public:
  explicit ScratchOwner(std::filesystem::path p) : path_(std::move(p)) {}
  ~ScratchOwner();
  ScratchOwner(const ScratchOwner&) = delete;
  ScratchOwner& operator=(const ScratchOwner&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A new directory "korvel-term-index-" + 6 random characters in the system
  // temporary location.
  static Result<std::shared_ptr<ScratchOwner>, TermIndexError> create();

 private:
  std::filesystem::path path_;
};

// A finished contribution: its records in memory, or a file valid while it exists.
struct Contribution {
  SuperfileId superfile_id;
  StableId id_min = 0;
  std::shared_ptr<ScratchOwner> scratch;  // removed when the last holder goes
  std::filesystem::path path;             // empty when the records are in memory
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // the records, when kept in memory
};

class ContributionWriter {
 public:
  ContributionWriter(ContributionWriter&&) = default;
  ContributionWriter& operator=(ContributionWriter&&) = default;

  // Creates `dir` (and parents) and "<dir>/<superfile id>.terms" (truncated).
  static Result<ContributionWriter, TermIndexError> create(const std::filesystem::path& dir, SuperfileId superfile_id,
                                                           StableId id_min);
  // The same inside a new scratch directory the writer (then its contribution) owns.
  static Result<ContributionWriter, TermIndexError> create_in_scratch(SuperfileId superfile_id, StableId id_min);
  // The same records kept in memory: for a contribution of one commit, read back by that
  // commit's build, no file round trip.
  static ContributionWriter create_in_memory(SuperfileId superfile_id, StableId id_min);

  // Appends one record; keys must be strictly ascending.
  Result<void, TermIndexError> push(std::string_view key, uint64_t df, const format::Location& location, float bound);
  // Flushes and closes the file.
  Result<Contribution, TermIndexError> finish() &&;

  uint64_t count() const { return count_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  ContributionWriter() = default;
  ::korvel::utils::BufferedFileWriter file_;
  SuperfileId superfile_id_;
  StableId id_min_ = 0;
  std::filesystem::path path_;
  std::string last_key_;
  std::vector<uint8_t> record_;
  std::shared_ptr<ScratchOwner> scratch_;
  std::shared_ptr<std::vector<uint8_t>> memory_;  // set when the records stay in memory
  uint64_t count_ = 0;
};

class ContributionReader {
 public:
  static Result<ContributionReader, TermIndexError> open(const std::filesystem::path& path);
  // Its records from memory when it keeps them there, else from its file.
  static Result<ContributionReader, TermIndexError> open(const Contribution& contribution);
  // The next (key, posting), none at the end of the file.
  Result<std::optional<std::pair<std::string, format::Posting>>, TermIndexError> next();

 private:
  Result<bool, ::korvel::utils::IoError> read_exact(uint8_t* out, size_t len, size_t* partial = nullptr);

  ::korvel::utils::BufferedFileReader file_;
  std::shared_ptr<const std::vector<uint8_t>> memory_;  // read from instead of the file when set
  size_t memory_at_ = 0;
  std::vector<uint8_t> record_;
};

// The slice being filled by a build.
class SliceBuilder {
 public:
  SliceBuilder() : dict_(::korvel::utils::terms::VectorSink{}) {}
  // Adds a key with its encoded run (keys ascending).
  void add(std::string_view key, std::span<const uint8_t> run);
  bool empty() const { return !first_key_; }
  // postings + run + the dictionary's size if finished now.
  uint64_t estimate_with(size_t run_bytes) const { return postings_.size() + run_bytes + dict_.size_if_finished(); }
  struct Finished {
    std::vector<uint8_t> bytes;
    format::SliceRef ref;
  };
  // None when no key was added.
  std::optional<Finished> finish() &&;

 private:
  ::korvel::utils::terms::TermBlockWriter<::korvel::utils::terms::VectorSink> dict_;
  std::vector<uint8_t> postings_;
  std::string last_key_;
  std::optional<std::string> first_key_;
  uint64_t keys_ = 0;
};

struct BuiltSegment {
  std::vector<SuperfileId> superfile_ids;
  std::vector<StableId> id_mins;
  format::Segment segment;
  std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>> slices;
};

// Lays a segment's runs, key after key in ascending order, out into slices: a new slice
// is cut when the next run would push the current one past the target.
class SegmentCutter {
 public:
  explicit SegmentCutter(uint64_t slice_target) : target_(slice_target) {}
  // `run` is the key's encoded run (a count, then its postings).
  void add(std::string_view key, std::span<const uint8_t> run);
  // Cuts the last slice into `segment` and `slices`.
  void finish(format::Segment& segment, std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>>& slices) &&;

 private:
  void cut();
  uint64_t target_;
  SliceBuilder builder_;
  format::Segment segment_;
  std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>> slices_;
};

struct Built {
  std::vector<SuperfileId> superfile_ids;
  std::vector<StableId> id_mins;
  std::vector<format::Segment> segments;
  std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>> slices;
};

// Merges the contributions into one segment; contribution i gets superfile index
// base + i.
Result<BuiltSegment, TermIndexError> build_segment(const std::vector<Contribution>& contributions,
                                                   uint64_t slice_target, uint32_t base);
// build_segment with base 0, as a complete root's contents.
Result<Built, TermIndexError> build(const std::vector<Contribution>& contributions, uint64_t slice_target);

}  // namespace korvel::supertable::manifest::term_index::build
