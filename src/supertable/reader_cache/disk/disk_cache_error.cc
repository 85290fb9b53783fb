/*
 * Builds and prints the disk cache's errors. Storage and superfile read failures also keep the
 * original error behind a shared pointer, which copies of the DiskCacheError share. to_string
 * gives the display line, while debug_string asks the kept error for its own debug form.
 */
#include "supertable/reader_cache/disk/disk_cache_error.h"

namespace korvel::supertable::reader_cache::disk {

DiskCacheError DiskCacheError::storage(storage::StorageError e) {
  // The text has to be taken before the next line moves e away.
  DiskCacheError d(Kind::Storage, e.to_string());
  d.storage_ = std::make_shared<const storage::StorageError>(std::move(e));
  return d;
}

DiskCacheError DiskCacheError::io(utils::IoError e) { return DiskCacheError(Kind::Io, e.message); }

DiskCacheError DiskCacheError::superfile_open_read(superfile::error::ReadError e) {
  DiskCacheError d(Kind::SuperfileOpenRead, e.to_string());
  d.read_ = std::make_shared<const superfile::error::ReadError>(std::move(e));
  return d;
}

std::string DiskCacheError::to_string() const {
  switch (kind_) {
    // The carried text is left out here; detail() and storage_error() still give it.
    case Kind::Storage: return "storage error during cold fetch";
    case Kind::Io: return "local filesystem error: " + detail_;
    case Kind::SuperfileOpen: return "superfile reader failed to open mmap'd bytes: " + detail_;
    case Kind::SuperfileOpenRead: return "superfile reader failed to open bytes: " + detail_;
    case Kind::BudgetExceeded: return "disk cache budget exceeded with no eligible victims";
    case Kind::Config: return "config: " + detail_;
  }
  return {};
}

std::string DiskCacheError::debug_string() const {
  switch (kind_) {
    // storage() is the only factory for this kind and sets storage_ before returning, so the
    // pointer is followed unchecked.
    case Kind::Storage: return "Storage(" + storage_->debug_string() + ")";
    case Kind::Io: return "Io(" + detail_ + ")";
    case Kind::SuperfileOpen: return "SuperfileOpen(" + detail_ + ")";
    case Kind::SuperfileOpenRead: return "SuperfileOpenRead(" + read_->debug_string() + ")";
    case Kind::BudgetExceeded: return "BudgetExceeded";
    case Kind::Config: return "Config(" + detail_ + ")";
  }
  return {};
}

}  // namespace korvel::supertable::reader_cache::disk
