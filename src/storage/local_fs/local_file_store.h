// LocalFileStore: the local-file object-store backend. An object at location "a/b/c"
// is the regular file <root>/a/b/c; missing directories are made by writes.
//
// Every write goes to a staging file "<target>#<n>" (the first free n) in the target's
// directory, which is fsync'ed and then published by link (create-only) or rename
// (overwrite, multipart completion); the directory is fsync'ed afterwards, so a write
// that returned survives an OS crash and a crash before publication leaves no partial
// object under the target name. Staging names and ".lock" files are reserved: they are
// never listed and never accepted as object names.
//
// Etag of a file ("store etag"): inode, modification time in microseconds and size, in
// lower-case hex joined by '-'. A replacement always gets a modification time later
// than the file it replaces, so a rewrite can never bring back an etag an earlier
// version had (inode numbers are reused, file clocks are coarse).
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/object_store.h"

namespace korvel::storage::local_fs {

// Splits a key into path segments: one leading and one trailing '/' ignored; an empty
// segment, "." or "..", a control character, a last segment that is a staging name
// ("name#<digits>") or ".lock" is refused with the reason.
Result<std::vector<std::string>, std::string> parse_key(std::string_view key);
// The location text of parsed segments ("a/b/c").
std::string join_segments(const std::vector<std::string>& segments);
// True for a file name reserved by the backend (staging file or lock file).
bool is_reserved_name(std::string_view file_name);

class LocalFileStore final : public ObjectStore {
 public:
  // Opens the store on the canonical form of `root`, which must be an existing directory.
  static Result<std::shared_ptr<LocalFileStore>, ClientError> open(const std::filesystem::path& root);

  std::string debug_string() const override;
  Result<ObjectMeta, ClientError> head(std::string_view location) override;
  Result<GetResult, ClientError> get(std::string_view location) override;
  Result<GetResult, ClientError> get_range(std::string_view location, uint64_t start,
                                           uint64_t end) override;
  Result<PutResult, ClientError> put(std::string_view location, Bytes body, PutMode mode) override;
  // Creates or replaces the object with the local file `file` itself, linked in and
  // synced like a put's staging file; none when the file cannot be linked here (another
  // file system, no hard links), which leaves everything as it was.
  Result<std::optional<PutResult>, ClientError> adopt(std::string_view location, const std::filesystem::path& file);
  Result<std::unique_ptr<MultipartUpload>, ClientError> put_multipart(
      std::string_view location) override;
  Result<void, ClientError> delete_object(std::string_view location) override;
  Result<std::vector<ListEntry>, ClientError> list(std::string_view prefix) override;
  Result<void, ClientError> copy(std::string_view from, std::string_view to) override;

  // The canonical root directory.
  const std::filesystem::path& root() const { return root_; }

  explicit LocalFileStore(std::filesystem::path canonical_root) : root_(std::move(canonical_root)) {}

 private:
  Result<std::filesystem::path, ClientError> file_of(std::string_view location) const;
  std::filesystem::path root_;
};

// The store etag of a file from its stat fields.
std::string store_etag(uint64_t inode, int64_t mtime_us, uint64_t size);

namespace testing {
// Called with the staging path after the staging file is written and synced and before
// it is linked or renamed into place (crash tests kill the process here). nullptr: none.
void set_before_publish_hook(void (*hook)(const char* staging_path));
}  // namespace testing

}  // namespace korvel::storage::local_fs
