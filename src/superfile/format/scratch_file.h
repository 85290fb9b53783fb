// ScratchFile: a named temporary file in the scratch directory, removed from disk when
// its owner is dropped. Builds keep their body and regions in these between producing
// and splicing them, so a failed build leaves nothing behind.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace korvel::superfile::format
