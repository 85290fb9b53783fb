// The storage conformance suite run against the cloud providers: S3 on moto, GCS and
// Azure on our fakes. The suite's source is compiled into this binary as well.
#include "storage/conformance_suite.cc"

#include "cloud_test_util.h"
#include "runtime_metrics/io.h"
#include "server_process.h"
#include "storage/s3/s3_storage_provider.h"

namespace korvel::storage::testing {
namespace {

std::shared_ptr<StorageProvider> make_s3() {
  const std::string ep = shared_endpoint("KORVEL_TEST_S3_ENDPOINT", "run_moto.py");
  if (ep.empty()) return nullptr;
  static std::once_flag bucket;
  std::call_once(bucket, [&] { plain_request("PUT", ep + "/korvel-conformance"); });
  StorageOptions opts{{"endpoint", ep}, {"allow_http", "true"}, {"aws_access_key_id", "AKIDTEST"},
                      {"aws_secret_access_key", "secret"}, {"region", "us-east-1"}};
  auto cfg = s3::S3StorageProvider::default_config("korvel-conformance", opts);
  cfg.retry = quick_client_retry(2);
  auto p = s3::S3StorageProvider::new_with_config("korvel-conformance", unique_name("c"), opts, cfg);
  if (!p) return nullptr;
  (*p)->set_usage_meter(runtime_metrics::io::UsageMeter::create());
  return *p;
}

INSTANTIATE_TEST_SUITE_P(Cloud, StorageConformance,
                         ::testing::Values(ConformanceTarget{"S3Moto", make_s3, false}), conformance_name);

}  // namespace
}  // namespace korvel::storage::testing
