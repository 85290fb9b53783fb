// The Azure provider against our fake Blob server: the conformance suite, SharedKey and
// SAS credentials, conditional-write answers, and silent whole-object re-reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_test_util.h"
#include "runtime_metrics/io.h"
#include "server_process.h"
#include "storage/azure/azure_storage_provider.h"
#include "storage/cloud/crypto.h"
#include "storage/conformance_suite.h"

namespace korvel::storage::testing {
namespace {

using Kind = StorageError::Kind;
using azure::AzureStorageProvider;

const std::string kKey = cloud::crypto::base64("korvel-test-account-key-0123456789abcdef");

std::string azure_fake() { return shared_endpoint("KORVEL_TEST_AZURE_ENDPOINT", "azure_fake.py"); }

std::shared_ptr<AzureStorageProvider> azure_provider(StorageOptions extra = {}, uint32_t client_retries = 0) {
  const std::string ep = azure_fake();
  if (ep.empty()) return nullptr;
  StorageOptions opts{{"endpoint", ep}, {"allow_http", "true"}, {"account_name", "korvelacct"}, {"account_key", kKey}};
  for (auto& [k, v] : extra) opts[k] = v;
  auto cfg = AzureStorageProvider::default_config();
  cfg.retry = quick_client_retry(client_retries);
  auto p = AzureStorageProvider::new_with_config("ctr", unique_name("az"), opts, cfg);
  EXPECT_TRUE(p) << p.error().to_string();
  if (!p) return nullptr;
  (*p)->set_usage_meter(runtime_metrics::io::UsageMeter::create());
  return *p;
}

#define REQUIRE_FAKE(p) \
  if (!(p)) GTEST_SKIP() << "the fake Azure server is not available"

std::shared_ptr<StorageProvider> make_azure() { return azure_provider({}, 2); }

INSTANTIATE_TEST_SUITE_P(Azure, StorageConformance, ::testing::Values(ConformanceTarget{"AzureFake", make_azure}),
                         conformance_name);

TEST(StorageAzure, ConstructionOptions) {
  auto bad = AzureStorageProvider::new_with_prefix("ctr", "", {{"account_name", "a"}, {"google_bearer_token", "t"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().uri(), "azure://ctr");
  EXPECT_TRUE(bad.error().to_string().find("invalid storage option 'google_bearer_token': ") != std::string::npos);
  auto p = AzureStorageProvider::new_with_prefix("ctr", "//p/", {{"account_name", "a"}, {"account_key", kKey}});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->prefix(), "p");
  const std::string dbg = (*p)->debug_string();
  EXPECT_TRUE(dbg.starts_with("AzureStorageProvider { container: \"ctr\", prefix: \"p\", store: MicrosoftAzure {"));
  EXPECT_EQ(dbg.find(kKey), std::string::npos);
}

TEST(StorageAzure, ConditionalAnswersTailAndNotModified) {
  auto p = azure_provider();
  REQUIRE_FAKE(p);
  RecordedSleeps sleeps;
  p->set_retry_policy(sleeps.policy());
  ASSERT_TRUE(p->put_atomic("x", B("0123456789")));
  // 409 to If-None-Match: * on an existing blob.
  EXPECT_EQ(p->put_atomic("x", B("again")).error().kind(), Kind::PreconditionFailed);
  const std::string etag = p->head("x")->etag.value();
  ASSERT_TRUE(p->put_if_match("x", B("0123456789"), etag));
  // 412 to a stale If-Match, after one request and no sleep.
  EXPECT_EQ(p->put_if_match("x", B("z"), etag).error().kind(), Kind::PreconditionFailed);
  EXPECT_TRUE(sleeps.sleeps->empty());

  const std::string now = p->head("x")->etag.value();
  auto before = p->usage_meter()->snapshot();
  auto nm = p->get_if_none_match("x", now);
  ASSERT_TRUE(nm);
  EXPECT_FALSE(nm->has_value());
  auto d = p->usage_meter()->snapshot().since(before);
  EXPECT_EQ(d.get_count, 1u);
  EXPECT_EQ(d.get_bytes, 0u);

  // tail: a head, then a ranged read (none for n = 0).
  before = p->usage_meter()->snapshot();
  auto t0 = p->tail("x", 0);
  ASSERT_TRUE(t0);
  EXPECT_EQ(t0->size, 10u);
  auto t = p->tail("x", 20);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bytes.to_string(), "0123456789");
  d = p->usage_meter()->snapshot().since(before);
  EXPECT_EQ(d.head_count, 2u);
  EXPECT_EQ(d.get_count, 1u);
}

TEST(StorageAzureFaults, WholeReadsAreReissuedSilentlyWritesWithWarnings) {
  auto p = azure_provider();
  REQUIRE_FAKE(p);
  const std::string ep = azure_fake();
  RecordedSleeps sleeps;
  p->set_retry_policy(sleeps.policy());
  ASSERT_TRUE(p->put_overwrite("f", B("payload")));
  LogCapture logs;
  ASSERT_EQ(plain_request("POST", ep + "/_fault", R"({"kind": "truncate", "method": "GET", "count": 2})"), 200);
  auto g = p->get("f");
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->bytes.to_string(), "payload");
  EXPECT_EQ(sleeps.sleeps->size(), 2u);
  for (const auto& l : logs.take()) EXPECT_EQ(l.find("re-issuing"), std::string::npos) << l;

  ASSERT_EQ(plain_request("POST", ep + "/_fault", R"({"kind": "status", "status": 500, "method": "PUT", "count": 1})"), 200);
  ASSERT_TRUE(p->put_overwrite("f", B("again")));
  int warns = 0;
  for (const auto& l : logs.take()) warns += l.find("transient object-store error; re-issuing") != std::string::npos;
  EXPECT_EQ(warns, 1);
}

TEST(StorageAzureAuth, RefusedKeyAndSasNeverShown) {
  const std::string other = cloud::crypto::base64("another-key-that-is-not-the-account-key");
  auto wrong = azure_provider({{"account_key", other}});
  REQUIRE_FAKE(wrong);
  RecordedSleeps sleeps;
  wrong->set_retry_policy(sleeps.policy());
  LogCapture logs;
  auto r = wrong->put_overwrite("k", B("v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::PermissionDenied);
  EXPECT_TRUE(sleeps.sleeps->empty());

  const std::string ep = azure_fake();
  const std::string sig = "c2VjcmV0LXNhcy1zaWduYXR1cmU=";
  ASSERT_EQ(plain_request("POST", ep + "/_config", nlohmann::json{{"sas_sig", sig}}.dump()), 200);
  struct Restore {
    std::string ep;
    ~Restore() { plain_request("POST", ep + "/_config", R"({"sas_sig": null})"); }
  } restore{ep};
  auto sas = azure_provider({{"account_key", ""}, {"sas_token", "?sv=2021-08-06&sp=rw&sig=" + cloud::crypto::uri_encode(sig, false)}});
  ASSERT_TRUE(sas);
  ASSERT_TRUE(sas->put_overwrite("k", B("sas")));
  EXPECT_EQ(sas->get("k")->bytes.to_string(), "sas");
  auto missing = sas->get("missing");
  std::vector<std::string> texts = logs.take();
  texts.push_back(r.error().to_string());
  texts.push_back(missing.error().to_string());
  texts.push_back(sas->debug_string());
  texts.push_back(wrong->debug_string());
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(other), std::string::npos) << t;
    EXPECT_EQ(t.find(kKey), std::string::npos) << t;
    EXPECT_EQ(t.find("sig="), std::string::npos) << t;
    EXPECT_EQ(t.find(sig.substr(0, 12)), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace korvel::storage::testing
