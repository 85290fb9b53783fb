// The GCS provider against our fake GCS server: the conformance suite, credentials,
// and the retry and time-out rules under injected faults.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "cloud_test_util.h"
#include "runtime_metrics/io.h"
#include "server_process.h"
#include "storage/conformance_suite.h"
#include "storage/gcs/gcs_storage_provider.h"

namespace korvel::storage::testing {
namespace {

using Kind = StorageError::Kind;
using gcs::GcsStorageProvider;

std::string gcs_fake() { return shared_endpoint("KORVEL_TEST_GCS_ENDPOINT", "gcs_fake.py"); }

void fault(const std::string& ep, const nlohmann::json& spec) {
  ASSERT_EQ(plain_request("POST", ep + "/_fault", spec.dump()), 200);
}

uint64_t requests(const std::string& ep, const std::string& method) {
  cloud::HttpSettings hs;
  hs.allow_http = true;
  cloud::HttpClient c(hs);
  auto r = c.send({"GET", ep + "/_stats", {}, Bytes(), "GET stats"});
  if (!r) return 0;
  auto j = nlohmann::json::parse(r->body.view());
  return j["requests"].value(method, uint64_t(0));
}

std::shared_ptr<GcsStorageProvider> gcs_provider(StorageOptions extra = {},
                                                 std::shared_ptr<gcs::SwappableGcpCredential> cred = nullptr,
                                                 uint32_t client_retries = 0) {
  const std::string ep = gcs_fake();
  if (ep.empty()) return nullptr;
  StorageOptions opts{{"endpoint", ep}, {"allow_http", "true"}};
  if (!cred && !extra.count("service_account_key")) opts["google_bearer_token"] = "fake-bearer-token-0123";
  for (auto& [k, v] : extra) opts[k] = v;
  auto cfg = GcsStorageProvider::default_config();
  cfg.retry = quick_client_retry(client_retries);
  auto p = GcsStorageProvider::new_with_config("bkt", unique_name("g"), opts, std::move(cred), cfg);
  EXPECT_TRUE(p) << p.error().to_string();
  if (!p) return nullptr;
  (*p)->set_usage_meter(runtime_metrics::io::UsageMeter::create());
  return *p;
}

#define REQUIRE_FAKE(p) \
  if (!(p)) GTEST_SKIP() << "the fake GCS server is not available"

std::shared_ptr<StorageProvider> make_gcs() { return gcs_provider({}, nullptr, 2); }

INSTANTIATE_TEST_SUITE_P(Gcs, StorageConformance, ::testing::Values(ConformanceTarget{"GcsFake", make_gcs}),
                         conformance_name);

TEST(StorageGcs, ConstructionOptionsAndDebugForm) {
  auto bad = GcsStorageProvider::new_with_shared_credential("bkt", "", {{"no_such_option", "x"}}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().uri(), "gs://bkt");
  EXPECT_TRUE(bad.error().to_string().find("invalid storage option 'no_such_option': ") != std::string::npos);

  // The bearer token never reaches the parser; a shared credential wins over it.
  auto shared = gcs::SwappableGcpCredential::create("shared-token-abcdef");
  auto p = GcsStorageProvider::new_with_shared_credential("bkt", "/x/y/", {{"google_bearer_token", "opt-token-123456"}},
                                                          shared);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ((*p)->credential().get(), shared.get());
  EXPECT_EQ((*p)->prefix(), "x/y");
  const std::string dbg = (*p)->debug_string();
  EXPECT_EQ(dbg, "GcsStorageProvider { bucket: \"bkt\", prefix: \"x/y\", credential: Some(\"<redacted>\"), .. }");
  EXPECT_EQ(shared->debug_string(), "SwappableGcpCredential { bearer: \"<redacted>\" }");
  auto none = GcsStorageProvider::new_with_shared_credential("bkt", "", {{"skip_signature", "true"}}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->debug_string(), "GcsStorageProvider { bucket: \"bkt\", prefix: \"\", credential: None, .. }");
  EXPECT_EQ((*none)->get("a//b").error().kind(), Kind::Permanent);
}

TEST(StorageGcs, EtagIsTheGenerationEverywhere) {
  auto p = gcs_provider();
  REQUIRE_FAKE(p);
  auto e = p->put_atomic("o", B("v1"));
  ASSERT_TRUE(e && e->has_value()) << (e ? "" : e.error().to_string());
  EXPECT_EQ(p->head("o")->etag, **e);
  EXPECT_EQ(p->get("o")->meta.etag, **e);
  EXPECT_EQ(p->list_with_prefix_metadata("")->at(0).second.etag, **e);
  EXPECT_TRUE((*e)->find_first_not_of("0123456789") == std::string::npos);
  EXPECT_TRUE(p->put_if_match("o", B("v2"), **e));
  EXPECT_EQ(p->put_if_match("o", B("v3"), **e).error().kind(), Kind::PreconditionFailed);
  EXPECT_EQ(p->put_if_match("o", B("v3"), "\"not-a-generation\"").error().kind(), Kind::PreconditionFailed);
}

TEST(StorageGcsFaults, TransientFailuresAreReissuedWithWarnings) {
  auto p = gcs_provider();
  REQUIRE_FAKE(p);
  const std::string ep = gcs_fake();
  RecordedSleeps sleeps;
  p->set_retry_policy(sleeps.policy());
  ASSERT_TRUE(p->put_overwrite("f/x", B("hello")));
  LogCapture logs;

  // 5xx answers and a truncated body: each one failed attempt.
  fault(ep, {{"kind", "status"}, {"status", 503}, {"method", "GET"}, {"count", 1}});
  fault(ep, {{"kind", "truncate"}, {"method", "GET"}, {"count", 1}});
  fault(ep, {{"kind", "status"}, {"status", 502}, {"method", "GET"}, {"count", 1}});
  auto g = p->get("f/x");
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->bytes.to_string(), "hello");
  EXPECT_EQ(*sleeps.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50),
                                                                    std::chrono::milliseconds(100),
                                                                    std::chrono::milliseconds(200)}));
  auto lines = logs.take();
  int warns = 0;
  for (const auto& l : lines) warns += l.find("transient object-store error; re-issuing") != std::string::npos;
  EXPECT_EQ(warns, 3);

  // A body shorter than the stored length is read again, never returned.
  fault(ep, {{"kind", "short"}, {"method", "GET"}, {"count", 2}});
  auto s = p->get("f/x");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->bytes.to_string(), "hello");

  // A dropped connection fails a write attempt (or is resent by the HTTP layer on a
  // fresh connection); either way the overwrite lands.
  fault(ep, {{"kind", "drop"}, {"method", "POST"}, {"count", 1}});
  ASSERT_TRUE(p->put_overwrite("f/x", B("hello")));

  // Ranged reads re-issue only what is missing.
  fault(ep, {{"kind", "status"}, {"status", 500}, {"method", "GET"}, {"count", 2}});
  EXPECT_EQ(p->get_range("f/x", 1, 4)->to_string(), "ell");

  // Every attempt failing: nine attempts, then TransientExhausted.
  sleeps.sleeps->clear();
  fault(ep, {{"kind", "status"}, {"status", 503}, {"method", "POST"}, {"count", 9}});
  auto w = p->put_overwrite("f/y", B("z"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), Kind::TransientExhausted);
  EXPECT_EQ(sleeps.sleeps->size(), 8u);
  EXPECT_EQ(sleeps.sleeps->back(), std::chrono::milliseconds(1600));
}

TEST(StorageGcsFaults, ConditionalPutsAreNotReissued) {
  auto p = gcs_provider();
  REQUIRE_FAKE(p);
  const std::string ep = gcs_fake();
  RecordedSleeps sleeps;
  p->set_retry_policy(sleeps.policy());
  auto e = p->put_atomic("c/x", B("v1"));
  ASSERT_TRUE(e);
  const uint64_t before = requests(ep, "POST");
  fault(ep, {{"kind", "status"}, {"status", 500}, {"method", "POST"}, {"count", 1}});
  auto r = p->put_if_match("c/x", B("v2"), **e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::TransientExhausted);
  EXPECT_EQ(requests(ep, "POST") - before, 1u);
  EXPECT_TRUE(sleeps.sleeps->empty());
  // The etag is still current: nothing was written.
  EXPECT_TRUE(p->put_if_match("c/x", B("v2"), **e));
}

TEST(StorageGcsFaults, CreateOnlyPutWhoseReplyWasLostSucceeds) {
  auto p = gcs_provider();
  REQUIRE_FAKE(p);
  const std::string ep = gcs_fake();
  p->set_retry_policy(RecordedSleeps().policy());
  fault(ep, {{"kind", "lose_reply"}, {"method", "POST"}, {"count", 1}});
  auto r = p->put_atomic("l/x", B("mine"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(p->get("l/x")->bytes.to_string(), "mine");
  // Someone else's object is still a lost race.
  fault(ep, {{"kind", "lose_reply"}, {"method", "POST"}, {"count", 1}});
  ASSERT_TRUE(p->put_atomic("l/y", B("theirs")));
  EXPECT_EQ(p->put_atomic("l/y", B("mine")).error().kind(), Kind::PreconditionFailed);
}

TEST(StorageGcsFaults, StalledRequestTimesOutAndIsReissued) {
  auto p = gcs_provider({{"timeout", "1s"}});
  REQUIRE_FAKE(p);
  const std::string ep = gcs_fake();
  p->set_retry_policy(RecordedSleeps().policy());
  ASSERT_TRUE(p->put_overwrite("t/x", B("slow")));
  LogCapture logs;
  fault(ep, {{"kind", "stall"}, {"seconds", 3}, {"method", "GET"}, {"count", 1}});
  auto g = p->get("t/x");
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->bytes.to_string(), "slow");
  bool timed_out = false;
  for (const auto& l : logs.take()) timed_out |= l.find("timed out") != std::string::npos;
  EXPECT_TRUE(timed_out);
}

// A fresh RSA key: (private PEM, public PEM).
std::pair<std::string, std::string> rsa_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  auto pem = [&](bool priv) {
    BIO* b = BIO_new(BIO_s_mem());
    if (priv) {
      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(b, key);
    }
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string s(d, size_t(n));
    BIO_free(b);
    return s;
  };
  auto out = std::pair{pem(true), pem(false)};
  EVP_PKEY_free(key);
  return out;
}

TEST(StorageGcsAuth, ServiceAccountTokensAndNoSecretInLogs) {
  const std::string ep = gcs_fake();
  if (ep.empty()) GTEST_SKIP() << "the fake GCS server is not available";
  auto [priv, pub] = rsa_key();
  ASSERT_EQ(plain_request("POST", ep + "/_config",
                          nlohmann::json{{"public_key", pub}, {"require_auth", true}, {"tokens", {"good-bearer-4567"}}}.dump()),
            200);
  struct Restore {
    std::string ep;
    ~Restore() { plain_request("POST", ep + "/_config", R"({"require_auth": false})"); }
  } restore{ep};

  const std::string key_json =
      nlohmann::json{{"type", "service_account"}, {"client_email", "svc@example.iam"}, {"private_key", priv},
                     {"token_uri", ep + "/token"}}.dump();
  LogCapture logs;
  auto p = gcs_provider({{"service_account_key", key_json}});
  ASSERT_TRUE(p);
  auto w = p->put_atomic("a/x", B("signed"));
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(p->get("a/x")->bytes.to_string(), "signed");

  // A bearer token the service does not know is refused at once, never re-issued.
  RecordedSleeps sleeps;
  auto bad = gcs_provider({}, gcs::SwappableGcpCredential::create("wrong-bearer-9999"));
  bad->set_retry_policy(sleeps.policy());
  auto denied = bad->get("a/x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), Kind::PermissionDenied);
  EXPECT_TRUE(sleeps.sleeps->empty());
  auto good = gcs_provider({}, gcs::SwappableGcpCredential::create("good-bearer-4567"));
  EXPECT_TRUE(good->head("a/x").error().is(Kind::NotFound));  // another prefix: authorised, not found

  std::vector<std::string> texts = logs.take();
  texts.push_back(denied.error().to_string());
  texts.push_back(p->debug_string());
  texts.push_back(p->store()->debug_string());
  const std::string key_line = priv.substr(priv.find('\n') + 1, 40);
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("wrong-bearer-9999"), std::string::npos) << t;
    EXPECT_EQ(t.find("good-bearer-4567"), std::string::npos) << t;
    EXPECT_EQ(t.find("ya29."), std::string::npos) << t;
    EXPECT_EQ(t.find(key_line), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace korvel::storage::testing
