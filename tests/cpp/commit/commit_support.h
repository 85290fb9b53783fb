// Test support of the commit protocol: a table on the local provider behind a fault
// decorator, handles opened on it, and a provider that lets a write land and then
// loses its reply (the ambiguous outcome of a time-out).
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "support/fault_storage_provider.h"
#include "support/forwarding_provider.h"
#include "support/temp_dir.h"
#include "supertable/options.h"
#include "supertable/table/supertable.h"

namespace korvel::committest {

using supertable::table::Supertable;

inline std::shared_ptr<storage::StorageProvider> local(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return *p;
}

inline std::shared_ptr<arrow::Schema> user_schema() {
  return arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64())});
}

inline supertable::options::SupertableOptions options_on(std::shared_ptr<storage::StorageProvider> storage,
                                                         uint32_t attempts = 10) {
  superfile::builder::FtsConfig fts;
  fts.name = "title";
  auto o = supertable::options::SupertableOptions::make(user_schema(), {fts}, {});
  EXPECT_TRUE(o.has_value());
  o->storage = std::move(storage);
  o->refresh_policy.kind = supertable::options::RefreshPolicy::Kind::Always;
  o->commit_attempts = attempts;
  return std::move(*o);
}

// Writes through to the inner provider, then reports a failure for the next `n`
// put_if_match calls on `key`: the object changed although the caller hears otherwise.
class LostReplyProvider : public testing::ForwardingProvider {
 public:
  using ForwardingProvider::ForwardingProvider;
  std::atomic<int> lose_replies{0};
  std::string key = "_supertable/current";

  Result<std::optional<std::string>, storage::StorageError> put_if_match(
      std::string_view k, Bytes body, std::optional<std::string_view> expected) override {
    auto r = ForwardingProvider::put_if_match(k, std::move(body), expected);
    if (r && k == key && lose_replies.fetch_sub(1) > 0)
      return unexpected(storage::StorageError::transient_exhausted(std::string(k), "reply lost"));
    return r;
  }
};

}  // namespace korvel::committest
