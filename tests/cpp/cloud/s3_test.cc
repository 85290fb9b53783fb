// The S3 provider: request signing, key mapping, options, error translation, and its
// behaviour against a real S3 server (moto) on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "cloud_test_util.h"
#include "runtime_metrics/io.h"
#include "server_process.h"
#include "storage/conformance_suite.h"
#include "storage/s3/s3_storage_provider.h"
#include "storage/s3/sigv4.h"

namespace korvel::storage::testing {
namespace {

using Kind = StorageError::Kind;
using s3::S3StorageProvider;

constexpr const char* kBucket = "korvel-test";
constexpr const char* kSecret = "s3cr3t-AbCdEfGhIjKlMnOp";
constexpr const char* kToken = "sess10n-t0ken-QrStUvWxYz";

std::string moto() { return shared_endpoint("KORVEL_TEST_S3_ENDPOINT", "run_moto.py"); }

StorageOptions moto_options(const std::string& endpoint) {
  return {{"endpoint", endpoint},           {"allow_http", "true"},       {"aws_access_key_id", "AKIDTEST"},
          {"aws_secret_access_key", kSecret}, {"aws_session_token", kToken}, {"region", "us-east-1"}};
}

// A provider below a fresh prefix of the test bucket on moto (skips without moto).
std::shared_ptr<S3StorageProvider> moto_provider(const std::string& prefix = unique_name("t")) {
  const std::string ep = moto();
  if (ep.empty()) return nullptr;
  static std::once_flag bucket;
  std::call_once(bucket, [&] { plain_request("PUT", ep + "/" + kBucket); });
  auto opts = moto_options(ep);
  auto cfg = S3StorageProvider::default_config(kBucket, opts);
  cfg.retry = quick_client_retry();
  auto p = S3StorageProvider::new_with_config(kBucket, prefix, opts, cfg);
  EXPECT_TRUE(p) << p.error().to_string();
  if (!p) return nullptr;
  (*p)->set_usage_meter(runtime_metrics::io::UsageMeter::create());
  return *p;
}

#define REQUIRE_MOTO(p)                                  \
  if (!(p)) GTEST_SKIP() << "moto's S3 server is not available"

TEST(StorageS3Signing, MatchesThePublishedExample) {
  s3::SigningInput in;
  in.method = "GET";
  in.host = "examplebucket.s3.amazonaws.com";
  in.encoded_path = "/test.txt";
  in.payload_sha256_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  in.headers = {{"Range", "bytes=0-9"},
                {"x-amz-content-sha256", in.payload_sha256_hex},
                {"x-amz-date", "20130524T000000Z"}};
  in.amz_date = "20130524T000000Z";
  in.region = "us-east-1";
  const s3::AwsCredentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  EXPECT_EQ(s3::authorization(in, creds),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  // Query parameters are sorted and encoded, '/' included.
  EXPECT_EQ(s3::canonical_query({{"prefix", "a/b c"}, {"list-type", "2"}}), "list-type=2&prefix=a%2Fb%20c");
}

TEST(StorageS3Translate, RefusedCredentialCodesAreNotTransient) {
  struct Case {
    std::string text;
    Kind want;
  };
  const Case cases[] = {
      {"PUT /b/k: HTTP status 400: <Code>ExpiredToken</Code> expired", Kind::PermissionDenied},
      {"<Code>Other</Code> then <Code> InvalidAccessKeyId </Code>", Kind::PermissionDenied},
      {"<Code>InvalidToken</Code>", Kind::PermissionDenied},
      {"<Code>TokenRefreshRequired</Code>", Kind::PermissionDenied},
      {"<Code>InternalError</Code>", Kind::TransientExhausted},
      {"<Code>ExpiredToken", Kind::TransientExhausted},  // no closing tag: no code
      {"connection reset", Kind::TransientExhausted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s3::translate("k", ClientError::generic(c.text)).kind(), c.want) << c.text;
  }
  EXPECT_EQ(s3::translate("k", ClientError{ClientError::Kind::Unauthenticated, "x"}).kind(), Kind::PermissionDenied);
  EXPECT_EQ(s3::translate("k", ClientError::precondition("x")).kind(), Kind::PreconditionFailed);
  EXPECT_EQ(s3::translate("k", ClientError::invalid_path("x")).kind(), Kind::Permanent);
}

TEST(StorageS3Options, ConstructionAndKeyMapping) {
  // An unknown option fails construction, naming the bucket uri.
  auto bad = S3StorageProvider::new_with_prefix("bkt", "", {{"region", "eu-west-1"}, {"no_such_option", "1"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Permanent);
  EXPECT_EQ(bad.error().uri(), "s3://bkt");
  EXPECT_TRUE(bad.error().to_string().find("invalid storage option 'no_such_option': ") != std::string::npos);
  // Names are matched exactly.
  EXPECT_FALSE(S3StorageProvider::new_with_prefix("bkt", "", {{"AWS_REGION", "x"}}));

  // A custom endpoint means path-style requests and no connection settings of our own.
  for (const char* name : {"aws_endpoint", "endpoint_url", "aws_endpoint_url_s3"}) {
    auto cfg = S3StorageProvider::default_config("bkt", {{name, "https://s3.example"}});
    EXPECT_TRUE(cfg.path_style) << name;
    EXPECT_EQ(cfg.http.pool_idle_timeout, cloud::HttpSettings{}.pool_idle_timeout) << name;
  }
  auto plain = S3StorageProvider::default_config("bkt", {{"region", "eu-west-1"}});
  EXPECT_FALSE(plain.path_style);
  EXPECT_EQ(plain.http.pool_idle_timeout, std::chrono::seconds(10));
  EXPECT_EQ(plain.http.connect_timeout, std::chrono::seconds(5));

  // allow_http and aws_allow_http name the same setting; plain http needs it.
  for (const char* name : {"allow_http", "aws_allow_http"}) {
    EXPECT_TRUE(S3StorageProvider::new_with_prefix("bkt", "", {{"endpoint", "http://127.0.0.1:1"}, {name, "true"}}));
  }
  auto http = S3StorageProvider::new_with_prefix("bkt", "", {{"endpoint", "http://127.0.0.1:1"}});
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().uri(), "s3://bkt");
  // A value the client cannot use fails the build.
  EXPECT_FALSE(S3StorageProvider::new_with_prefix("bkt", "", {{"timeout", "soon"}}));

  // Keys: leading slashes dropped, joined below the trimmed prefix, bad paths refused.
  auto p = S3StorageProvider::new_with_prefix("bkt", "/data/x/", {{"skip_signature", "true"}});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->prefix(), "data/x");
  for (const char* k : {"k", "/k", "//k"}) EXPECT_EQ((*p)->path(k).value(), "data/x/k");
  for (const char* k : {"a//b", "a/./b", "a/../b", "a/\x01"}) {
    auto r = (*p)->get(k);
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().kind(), Kind::Permanent) << k;
    EXPECT_EQ(r.error().uri(), k);
  }
  EXPECT_FALSE((*p)->object_store_handle("a//b"));
  EXPECT_EQ((*p)->object_store_handle("x")->location, "data/x/x");
}

TEST(StorageS3Moto, ConditionalWritesAndReads) {
  auto p = moto_provider();
  REQUIRE_MOTO(p);
  RecordedSleeps sleeps;
  p->set_retry_policy(sleeps.policy());
  LogCapture logs;

  auto e1 = p->put_atomic("c/x", B("one"));
  ASSERT_TRUE(e1) << e1.error().to_string();
  ASSERT_TRUE(e1->has_value());
  auto again = p->put_atomic("c/x", B("two"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::PreconditionFailed);
  EXPECT_EQ(p->get("c/x")->bytes.to_string(), "one");

  const std::string etag = p->head("c/x")->etag.value();
  EXPECT_EQ(etag, **e1);
  auto e2 = p->put_if_match("c/x", B("three"), etag);
  ASSERT_TRUE(e2) << e2.error().to_string();
  auto stale = p->put_if_match("c/x", B("four"), etag);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), Kind::PreconditionFailed);
  EXPECT_EQ(stale.error().uri(), "c/x");
  EXPECT_EQ(p->get("c/x")->bytes.to_string(), "three");
  // A lost race is never re-issued: no sleep, no WARN line.
  EXPECT_TRUE(sleeps.sleeps->empty());
  for (const auto& l : logs.take()) EXPECT_EQ(l.find("re-issuing"), std::string::npos) << l;

  // get_if_none_match: the current etag is "not modified" and counts a GET of 0 bytes.
  const auto before = p->usage_meter()->snapshot();
  auto nm = p->get_if_none_match("c/x", e2->value());
  ASSERT_TRUE(nm) << nm.error().to_string();
  EXPECT_FALSE(nm->has_value());
  auto d = p->usage_meter()->snapshot().since(before);
  EXPECT_EQ(d.get_count, 1u);
  EXPECT_EQ(d.get_bytes, 0u);
  auto full = p->get_if_none_match("c/x", etag);
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ((*full)->bytes.to_string(), "three");
}

TEST(StorageS3Moto, RangesTailsAndErrors) {
  auto p = moto_provider();
  REQUIRE_MOTO(p);
  p->set_retry_policy(RecordedSleeps().policy());
  ASSERT_TRUE(p->put_overwrite("r/x", B("0123456789")));
  EXPECT_EQ(p->get_range("r/x", 2, 5)->to_string(), "234");

  const auto before = p->usage_meter()->snapshot();
  EXPECT_TRUE(p->get_range("r/x", 10, 10)->empty());  // no request, one GET of 0 bytes
  auto t0 = p->tail("r/x", 0);
  ASSERT_TRUE(t0);
  EXPECT_TRUE(t0->bytes.empty());
  EXPECT_EQ(t0->size, 10u);
  auto d = p->usage_meter()->snapshot().since(before);
  EXPECT_EQ(d.get_count, 1u);
  EXPECT_EQ(d.head_count, 1u);

  auto t = p->tail("r/x", 4);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->bytes.to_string(), "6789");
  EXPECT_EQ(t->size, 10u);
  auto whole = p->tail("r/x", 100);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->bytes.to_string(), "0123456789");
  EXPECT_EQ(whole->size, 10u);

  // 416 from the store: a range reaching past the end is a permanent error (never short
  // bytes, never re-issued).
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{20, 30}, {8, 20}}) {
    auto past = p->get_range("r/x", s, e);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), Kind::Permanent);
    EXPECT_EQ(past.error().uri(), "r/x");
    EXPECT_TRUE(past.error().to_string().find("416") != std::string::npos) << past.error().to_string();
  }

  for (auto r : {p->head("r/missing").error(), p->get("r/missing").error(), p->get_range("r/missing", 0, 3).error(),
                 p->tail("r/missing", 3).error()}) {
    EXPECT_EQ(r.kind(), Kind::NotFound);
    EXPECT_EQ(r.to_string(), "not found: r/missing");
  }
  const auto b2 = p->usage_meter()->snapshot();
  EXPECT_TRUE(p->delete_object("r/missing"));
  EXPECT_EQ(p->usage_meter()->snapshot().since(b2).delete_count, 1u);
}

TEST(StorageS3Moto, ListingIsRelativeToThePrefixAndPaged) {
  const std::string prefix = unique_name("lst");
  auto p = moto_provider(prefix);
  REQUIRE_MOTO(p);
  for (const char* k : {"a/b/c", "a/b/d/e", "a/bc", "z"}) ASSERT_TRUE(p->put_overwrite(k, B(k)));
  auto ab = p->list_with_prefix("a/b");
  ASSERT_TRUE(ab) << ab.error().to_string();
  std::sort(ab->begin(), ab->end());
  EXPECT_EQ(*ab, (std::vector<std::string>{"a/b/c", "a/b/d/e"}));
  auto all = p->list_with_prefix_metadata("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  for (const auto& [k, m] : *all) {
    EXPECT_EQ(m.size, k.size());
    EXPECT_TRUE(m.etag.has_value());
  }

  // More objects than one page: moto answers 1000 keys per page.
  auto many = moto_provider(unique_name("page"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < 1005; i += 3) ASSERT_TRUE(many->put_overwrite(fmt::format("k/{:04}", i), B("x")));
    });
  }
  for (auto& t : ts) t.join();
  auto listed = many->list_with_prefix("k");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1005u);
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(listed->front(), "k/0000");
  EXPECT_EQ(listed->back(), "k/1004");
}

TEST(StorageS3Moto, MultipartUploadAndAbort) {
  auto p = moto_provider();
  REQUIRE_MOTO(p);
  ASSERT_TRUE(p->put_overwrite("m/x", B("old")));
  auto up = p->put_multipart("m/x");
  ASSERT_TRUE(up) << up.error().to_string();
  std::vector<PendingPart> parts;
  for (const char* s : {"aaa", "bbbb", "cc"}) parts.push_back((*up)->put_part(B(s)));
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    auto r = (*it)();
    ASSERT_TRUE(r) << r.error().to_string();
  }
  EXPECT_EQ(p->get("m/x")->bytes.to_string(), "old");
  auto done = (*up)->complete();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(p->get("m/x")->bytes.to_string(), "aaabbbbcc");

  {
    auto dropped = p->put_multipart("m/dropped");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE((*dropped)->put_part(B("part"))());
  }  // dropped: aborted
  EXPECT_EQ(p->head("m/dropped").error().kind(), Kind::NotFound);
}

TEST(StorageS3Moto, RefusedSignatureIsPermissionDeniedAndNoSecretIsShown) {
  const std::string ep = moto();
  if (ep.empty()) GTEST_SKIP() << "moto's S3 server is not available";
  auto p = moto_provider();
  ASSERT_TRUE(p);
  LogCapture logs;
  // Every operation, failing ones included, with the HTTP layer logging at debug.
  (void)p->put_atomic("s/x", B("v"));
  (void)p->put_atomic("s/x", B("v2"));
  (void)p->get("s/x");
  (void)p->get("s/missing");
  (void)p->list_with_prefix("s");
  auto e = p->put_if_match("s/x", B("w"), "\"stale\"");
  ASSERT_FALSE(e);
  std::vector<std::string> texts = logs.take();
  texts.push_back(e.error().to_string());
  texts.push_back(e.error().debug_string());
  texts.push_back(p->debug_string());
  texts.push_back(p->store()->debug_string());
  bool saw_request_line = false;
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(kSecret), std::string::npos) << t;
    EXPECT_EQ(t.find(kToken), std::string::npos) << t;
    EXPECT_EQ(t.find("Signature="), std::string::npos) << t;
    saw_request_line |= t.find("korvel::storage::http") != std::string::npos;
  }
  EXPECT_TRUE(saw_request_line) << "the HTTP layer logged nothing at debug level";
}

}  // namespace
}  // namespace korvel::storage::testing

// The HTTP layer's debug lines are switched on for this binary so the tests above can
// check them for secrets.
static const int kDebugHttpLogs = [] {
  setenv("SPDLOG_LEVEL", "korvel::storage::http=debug", 0);
  return 0;
}();
