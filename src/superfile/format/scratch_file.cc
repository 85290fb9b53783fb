/*
 * Ownership of a temporary file is carried by its path string alone: while the path is non-empty,
 * dropping the object unlinks the file. Moving hands the path over and leaves the source empty, so
 * one object at a time answers for the removal. The bin collects such owners under a mutex and
 * deletes them later.
 */
#include "superfile/format/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "utils/temp_dir.h"

namespace korvel::superfile::format {

ScratchFile& ScratchFile::operator=(ScratchFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    // A moved-from string may still hold its text, and a leftover path would make the source
    // unlink the file too.
    o.path_.clear();
  }
  return *this;
}

ScratchFile::~ScratchFile() { remove(); }

void ScratchFile::remove() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

Result<ScratchFile, utils::IoError> ScratchFile::create(std::string_view prefix,
                                                        const std::filesystem::path& dir) {
  std::filesystem::path root = utils::scratch_dir_or_system(dir);
  std::string templ = (root / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // The call overwrites the X's in place, hence the writable, NUL-terminated copy; the final name
  // is read from buf, not templ.
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(utils::IoError::from_errno("create scratch file", templ, errno));
  ::close(fd);
  ScratchFile f;
  f.path_ = std::string(buf.data());
  return f;
}

void ScratchBin::keep(ScratchFile file) {
  if (!file.valid()) return;
  std::lock_guard l(mu_);
  files_.push_back(std::move(file));
}

void ScratchBin::empty() {
  std::vector<ScratchFile> files;
  {
    std::lock_guard l(mu_);
    // Only the swap happens under the lock, so keep() and size() never wait for the slow unlinks.
    files.swap(files_);
  }
  files.clear();
}

size_t ScratchBin::size() const {
  std::lock_guard l(mu_);
  return files_.size();
}

}  // namespace korvel::superfile::format
