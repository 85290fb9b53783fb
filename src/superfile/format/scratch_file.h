// ScratchFile: a named temporary file in the scratch directory, removed from disk when
// its owner is dropped. Builds keep their body and regions in these between producing
// and splicing them, so a failed build leaves nothing behind.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::superfile::format {

class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ScratchFile(ScratchFile&& o) noexcept { *this = std::move(o); }
  ScratchFile& operator=(ScratchFile&& o) noexcept;
  ~ScratchFile();

  // Creates an empty file with a fresh unique name ("{prefix}-XXXXXX") in `dir`, or in
  // the system temp directory when `dir` is empty.
  static Result<ScratchFile, utils::IoError> create(std::string_view prefix,
                                                    const std::filesystem::path& dir = {});

  const std::string& path() const { return path_; }
  // Whether the file still belongs to this owner.
  bool valid() const { return !path_.empty(); }
  // Removes the file now (also done on drop).
  void remove();
  // Gives up the name without removing it: the file has gone elsewhere.
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Scratch files a build is done with, removed when their owner chooses: the removal
// of files of hundreds of MB takes a noticeable time, which then need not fall on the
// build's own path. What the bin holds when it goes is removed then. Thread-safe.
class ScratchBin {
 public:
  ScratchBin() = default;
  ScratchBin(const ScratchBin&) = delete;
  ScratchBin& operator=(const ScratchBin&) = delete;
  ~ScratchBin() { empty(); }

  void keep(ScratchFile file);
  // Removes every file held now.
  void empty();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<ScratchFile> files_;  // guarded by mu_
};

}  // namespace korvel::superfile::format
