// File plumbing of the vector index writer: a positioned read/write file, and the set of
// per-cluster bucket files a subsection build appends to. Everything reports failures
// as IoError values; nothing here is shared between threads.
//
// Bucket files: a build may ask for thousands of clusters, each with its own file. The
// set never holds more descriptors open than its cap (derived from the process's
// descriptor limit, which is raised to its hard limit once per process); buffers are
// flushed into a file opened for appending on demand, so the bytes that end up in every
// file do not depend on the cap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/error/build_error.h"
#include "superfile/vector/vector_error.h"
#include "utils/buffered_file.h"
#include "utils/byte_sink.h"
#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::superfile::vector {

using error::BuildError;
using utils::IoError;

// Build-error constructors used across the writer (one place to adapt if the error
// type changes shape).
inline BuildError build_io(IoError e) { return BuildError::from_io(std::move(e)); }
inline BuildError build_schema(std::string text) { return BuildError::vector_schema_mismatch(std::move(text)); }
// A programming fault as a build error: an I/O error whose text starts "invariant: ".
inline BuildError build_invariant(std::string_view what) {
  return BuildError::from_io(IoError::other("invariant: " + std::string(what)));
}
// A kernel error as a build error (schema mismatches keep their text).
BuildError build_from_vector(const VectorError& e);

template <class T>
using BResult = Result<T, BuildError>;

// The writer's sinks are the engine's byte sinks; scratch files use the shared buffered
// writer.
using ByteSink = utils::ByteSink;
using VecSink = utils::MemorySink;
using ScratchWriter = utils::BufferedFileWriter;

// A file opened for positioned reads and writes (the cell builds' output file), or the
// same interface over a byte vector, for builds small enough to keep in memory.
class RwFile {
 public:
  RwFile() = default;
  RwFile(const RwFile&) = delete;
  RwFile& operator=(const RwFile&) = delete;
  RwFile(RwFile&& o) noexcept { *this = std::move(o); }
  RwFile& operator=(RwFile&& o) noexcept;
  ~RwFile();

  // Read and write, create, truncate, mode 0666 less the umask.
  static Result<RwFile, IoError> create(const std::filesystem::path& path);
  // An empty in-memory file: writes past the end extend it, sync does nothing.
  static RwFile in_memory();
  // The bytes of an in-memory file (empty for a real one); the file is empty afterwards.
  std::vector<uint8_t> take_bytes();
  Result<void, IoError> set_len(uint64_t len);
  Result<void, IoError> pwrite_all(uint64_t offset, std::span<const uint8_t> bytes);
  // Reads exactly out.size() bytes at `offset`; a short file is an unexpected end.
  Result<void, IoError> pread_exact(uint64_t offset, std::span<uint8_t> out);
  Result<void, IoError> sync();
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::optional<std::vector<uint8_t>> mem_;  // set: an in-memory file
};

// Starts writing the file's dirty pages to its device without waiting for them, so a
// later sync finds most of the work done. Best effort: where the system offers no such
// call, or it fails, nothing happens (the sync still does the whole work).
void start_writeback(const std::filesystem::path& path);

// Copies a whole file into a sink in pieces of `piece` bytes; returns the bytes copied.
Result<uint64_t, IoError> copy_file_to(const std::filesystem::path& path, ByteSink& sink, size_t piece);

// Raises the soft limit on open descriptors to the hard limit (once per process, where
// allowed) and returns the soft limit then in force.
uint64_t raise_open_file_limit();
// How many bucket files one build may keep open at once: a quarter of the descriptor
// limit (at least 8), or the test override when one is set (0 clears it).
size_t bucket_open_file_cap();
void set_bucket_open_file_cap_for_testing(size_t cap);

// The k bucket files of one subsection build. Each bucket buffers its records in memory
// (up to `buffer_size` bytes) and appends them to its file when the buffer fills or on
// flush_all(); at most `open_cap` files are open at any time (least recently used closed
// first). Every file is created (empty) by open().
class BucketSet {
 public:
  BucketSet() = default;
  BucketSet(const BucketSet&) = delete;
  BucketSet& operator=(const BucketSet&) = delete;
  ~BucketSet();

  // Creates (or truncates) the k files `paths[c]`, cluster 0 first.
  static Result<std::unique_ptr<BucketSet>, IoError> open(std::vector<std::filesystem::path> paths,
                                                          size_t buffer_size, size_t open_cap);
  // k buckets kept in memory whole: no files, finish() keeps the bytes for bytes().
  static std::unique_ptr<BucketSet> in_memory(uint64_t k);
  // Appends bytes to bucket c.
  Result<void, IoError> append(uint64_t c, std::span<const uint8_t> bytes);
  // Writes every buffer out, syncs each file when `sync`, and closes all files.
  Result<void, IoError> finish(bool sync);
  const std::filesystem::path& path(uint64_t c) const { return paths_[c]; }
  uint64_t size() const { return bufs_.size(); }
  bool in_memory_only() const { return memory_; }
  // Everything appended to bucket c of an in-memory set.
  std::span<const uint8_t> bytes(uint64_t c) const { return bufs_[c]; }

 private:
  Result<int, IoError> fd_for(uint64_t c);
  Result<void, IoError> drain(uint64_t c);
  void close_one(uint64_t c);

  std::vector<std::filesystem::path> paths_;
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<int> fds_;
  std::vector<std::list<uint64_t>::iterator> lru_pos_;
  std::list<uint64_t> lru_;  // open buckets, most recently used at the front
  size_t buffer_size_ = 0;
  size_t open_cap_ = 1;
  size_t open_ = 0;
  bool memory_ = false;
};

}  // namespace korvel::superfile::vector

// Propagate an IoError or a VectorError out of a function returning BResult.
#define KORVEL_BTRY_IO(expr)                                                                       \
  do {                                                                                             \
    auto&& _kb_r = (expr);                                                                         \
    if (!_kb_r) return ::std::unexpected(::korvel::superfile::vector::build_io(std::move(_kb_r).error())); \
  } while (0)
#define KORVEL_BTRY_IO_ASSIGN(lhs, expr)                                                              \
  auto&& KORVEL_CONCAT_(_kb_r_, __LINE__) = (expr);                                                   \
  if (!KORVEL_CONCAT_(_kb_r_, __LINE__))                                                              \
    return ::std::unexpected(::korvel::superfile::vector::build_io(std::move(KORVEL_CONCAT_(_kb_r_, __LINE__)).error())); \
  lhs = std::move(*KORVEL_CONCAT_(_kb_r_, __LINE__))
#define KORVEL_BTRY_VEC(expr)                                                                              \
  do {                                                                                                     \
    auto&& _kb_r = (expr);                                                                                 \
    if (!_kb_r) return ::std::unexpected(::korvel::superfile::vector::build_from_vector(_kb_r.error()));   \
  } while (0)
#define KORVEL_BTRY_VEC_ASSIGN(lhs, expr)                                                                  \
  auto&& KORVEL_CONCAT_(_kb_v_, __LINE__) = (expr);                                                        \
  if (!KORVEL_CONCAT_(_kb_v_, __LINE__))                                                                   \
    return ::std::unexpected(::korvel::superfile::vector::build_from_vector(KORVEL_CONCAT_(_kb_v_, __LINE__).error())); \
  lhs = std::move(*KORVEL_CONCAT_(_kb_v_, __LINE__))
