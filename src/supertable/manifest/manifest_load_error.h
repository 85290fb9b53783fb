// ManifestLoadError: the error of reading the commit pointer, loading a snapshot and
// loading a manifest part. Each variant keeps its cause (the storage error, the list or
// part decoder's error), so callers can tell a transient storage failure from a
// corrupt object.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "utils/korvel_error.h"
#include "storage/storage_error.h"
#include "supertable/table_error.h"
#include "supertable/manifest/list/list_error.h"
#include "supertable/manifest/part/manifest_part.h"
#include "supertable/manifest/uuid.h"

namespace korvel::supertable::manifest {

class ManifestLoadError {
 public:
  enum class Kind {
    PointerNotFound,
    PointerVanished,
    AlreadyLoaded,
    PointerParse,
    NoLoaderAttached,
    ListParse,
    PartNotInList,
    Storage,
    ContentHashMismatch,
    Parse,
    SlowStateHydration,
  };
  static ManifestLoadError simple(Kind k) { return ManifestLoadError(k); }
  static ManifestLoadError pointer_parse(std::string message);
  static ManifestLoadError list_parse(list::ListParseError e);
  static ManifestLoadError part_not_in_list(Uuid part_id);
  static ManifestLoadError storage(storage::StorageError e);
  static ManifestLoadError content_hash_mismatch(std::string expected, std::string actual);
  static ManifestLoadError parse(part::PartParseError e);
  static ManifestLoadError slow_state_hydration(std::string message);

  Kind kind() const { return kind_; }
  // PointerParse, SlowStateHydration: the message; ContentHashMismatch: `expected`.
  const std::string& text() const { return text_; }
  // ContentHashMismatch: `actual`.
  const std::string& actual() const { return actual_; }
  const Uuid& part_id() const { return part_id_; }
  const std::optional<storage::StorageError>& storage_error() const { return storage_; }
  const std::shared_ptr<const list::ListParseError>& list_error() const { return list_; }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit ManifestLoadError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::string actual_;
  Uuid part_id_;
  std::optional<storage::StorageError> storage_;
  std::shared_ptr<const list::ListParseError> list_;
  std::shared_ptr<const part::PartParseError> part_;
};

// PointerVanished -> NotFound; Storage -> PermissionDenied for a permission failure,
// else Io; every other variant -> Backend. The message is the display text.
KorvelError to_korvel(const ManifestLoadError& e);
// The error as the table layer holds it (Origin::ManifestLoad, the storage error as
// its cause for the Storage variant).
error::LowerError to_lower(const ManifestLoadError& e);
// A storage error as the table layer holds it (the table layer's own capture).
using error::to_lower;
// The query error a failed load becomes (QueryError ManifestLoad).
inline error::QueryError to_query_error(const ManifestLoadError& e) {
  return error::QueryError::manifest_load(to_lower(e));
}

}  // namespace korvel::supertable::manifest
