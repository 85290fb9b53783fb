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
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(utils::IoError::from_errno("create scratch file", templ, errno));
  ::close(fd);
  ScratchFile f;
  f.path_ = std::string(buf.data());
  return f;
}

}  // namespace korvel::superfile::format
