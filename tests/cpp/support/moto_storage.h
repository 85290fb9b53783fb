// S3 storage on moto's server (started on loopback on first use, or named by
// KORVEL_TEST_S3_ENDPOINT; KORVEL_TEST_S3_SERIAL_ENDPOINT for the serial server) for
// tests above the storage layer. Child processes find the same server through the
// environment variable, which the first call sets.
#pragma once
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cloud/cloud_test_util.h"
#include "cloud/server_process.h"
#include "storage/s3/s3_storage_provider.h"

namespace korvel::testing {

inline constexpr const char* kMotoBucket = "korvel-test";

// A provider below `prefix` of the test bucket on the server `script` starts (or the
// one `env_var` names); null when the server is not available.
inline std::shared_ptr<storage::StorageProvider> moto_storage_on(const char* env_var, const char* script,
                                                                 const std::string& prefix) {
  const std::string ep = storage::testing::shared_endpoint(env_var, script);
  if (ep.empty()) return nullptr;
  ::setenv(env_var, ep.c_str(), 1);
  static std::mutex mu;
  static std::set<std::string> buckets_made;  // per endpoint
  {
    std::lock_guard lk(mu);
    if (buckets_made.insert(ep).second) storage::testing::plain_request("PUT", ep + "/" + kMotoBucket);
  }
  storage::StorageOptions opts = {{"endpoint", ep},
                                  {"allow_http", "true"},
                                  {"aws_access_key_id", "AKIDTEST"},
                                  {"aws_secret_access_key", "s3cr3t"},
                                  {"region", "us-east-1"}};
  auto p = storage::s3::S3StorageProvider::new_with_config(
      kMotoBucket, prefix, opts, storage::s3::S3StorageProvider::default_config(kMotoBucket, opts));
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : nullptr;
}

// Below `prefix` of the test bucket on moto's ordinary (threaded) server.
inline std::shared_ptr<storage::StorageProvider> moto_storage(const std::string& prefix) {
  return moto_storage_on("KORVEL_TEST_S3_ENDPOINT", "run_moto.py", prefix);
}

// Below `prefix` on a moto server that answers one request at a time, so conditional
// puts racing from several processes are decided atomically, as S3 decides them.
inline std::shared_ptr<storage::StorageProvider> serial_moto_storage(const std::string& prefix) {
  return moto_storage_on("KORVEL_TEST_S3_SERIAL_ENDPOINT", "run_moto_serial.py", prefix);
}

}  // namespace korvel::testing
