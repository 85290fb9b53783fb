// DiskCacheError: the error of the disk cache store, its opens and its cold fetches.
// Table-level errors wrap it by its display text.
#pragma once
#include <memory>
#include <string>

#include "storage/storage_error.h"
#include "superfile/error/read_error.h"
#include "utils/io_error.h"

namespace korvel::supertable::reader_cache::disk {

class DiskCacheError {
 public:
  enum class Kind {
    Storage,            // "storage error during cold fetch"
    Io,                 // "local filesystem error: {}"
    SuperfileOpen,      // "superfile reader failed to open mmap'd bytes: {}"
    SuperfileOpenRead,  // "superfile reader failed to open bytes: {}"
    BudgetExceeded,     // "disk cache budget exceeded with no eligible victims"
    Config,             // "config: {}"
  };
  static DiskCacheError storage(storage::StorageError e);
  static DiskCacheError io(korvel::utils::IoError e);
  static DiskCacheError superfile_open(std::string text) { return DiskCacheError(Kind::SuperfileOpen, std::move(text)); }
  static DiskCacheError superfile_open_read(superfile::error::ReadError e);
  static DiskCacheError budget_exceeded() { return DiskCacheError(Kind::BudgetExceeded, {}); }
  static DiskCacheError config(std::string text) { return DiskCacheError(Kind::Config, std::move(text)); }
  // A task that failed by throwing (used by task groups).
  static DiskCacheError invariant(std::string_view what) { return superfile_open("invariant: " + std::string(what)); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The carried text (SuperfileOpen, Config) or the carried error's display text.
  const std::string& detail() const { return detail_; }
  const storage::StorageError* storage_error() const { return storage_.get(); }
  const superfile::error::ReadError* read_error() const { return read_.get(); }
  std::string to_string() const;
  // The variant name with the carried value in parentheses.
  std::string debug_string() const;

 private:
  DiskCacheError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  std::shared_ptr<const storage::StorageError> storage_;
  std::shared_ptr<const superfile::error::ReadError> read_;
};

}  // namespace korvel::supertable::reader_cache::disk
