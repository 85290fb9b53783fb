// S3 storage on moto's server (started on loopback on first use, or named by
// KORVEL_TEST_S3_ENDPOINT) for tests above the storage layer. Child processes find the
// same server through the environment variable, which the first call sets.
#pragma once
#include <cstdlib>
#include <memory>
#include <string>

#include "cloud/cloud_test_util.h"
#include "cloud/server_process.h"
#include "storage/s3/s3_storage_provider.h"

namespace korvel::testing {

inline constexpr const char* kMotoBucket = "korvel-test";

// A provider below `prefix` of the test bucket; null when moto is not available.
inline std::shared_ptr<storage::StorageProvider> moto_storage(const std::string& prefix) {
  const std::string ep = storage::testing::shared_endpoint("KORVEL_TEST_S3_ENDPOINT", "run_moto.py");
  if (ep.empty()) return nullptr;
  ::setenv("KORVEL_TEST_S3_ENDPOINT", ep.c_str(), 1);
  static std::once_flag bucket;
  std::call_once(bucket, [&] { storage::testing::plain_request("PUT", ep + "/" + kMotoBucket); });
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

}  // namespace korvel::testing
