#include <gtest/gtest.h>

#include "catalog/connect_options.h"
#include "catalog/uri.h"

namespace korvel::catalog::uri {
namespace {

struct Ok {
  const char* text;
  const char* debug;
};

TEST(CatalogUri, ParsesEveryBackend) {
  const Ok cases[] = {
      {"memory", "Memory"},
      {"memory:", "Memory"},
      {"memory://", "Memory"},
      {"memory:/", R"(LocalFs { root: "memory:/" })"},
      {"s3://bucket", R"(S3 { bucket: "bucket", prefix: "" })"},
      {"s3://bucket//a/b//", R"(S3 { bucket: "bucket", prefix: "a/b" })"},
      {"az://c/p", R"(Azure { container: "c", prefix: "p" })"},
      {"azure://c/p", R"(Azure { container: "c", prefix: "p" })"},
      {"gs://b", R"(Gcs { bucket: "b", prefix: "" })"},
      {"gcs://b", R"(Gcs { bucket: "b", prefix: "" })"},
      {"file:///data/cat", R"(LocalFs { root: "/data/cat" })"},
      {"file://", R"(LocalFs { root: "" })"},
      {"", R"(LocalFs { root: "" })"},
      {"./cat", R"(LocalFs { root: "./cat" })"},
      {"https://h.example:8443/db", R"(Remote { base_url: "https://h.example:8443", database: "db" })"},
      {"https://h.example//db/", R"(Remote { base_url: "https://h.example", database: "db" })"},
      {"http://localhost/db", R"(Remote { base_url: "http://localhost", database: "db" })"},
      {"http://127.0.0.1:9000/db", R"(Remote { base_url: "http://127.0.0.1:9000", database: "db" })"},
  };
  for (const auto& c : cases) {
    auto b = parse_uri(c.text);
    ASSERT_TRUE(b) << c.text << ": " << b.error().message();
    EXPECT_EQ(b->debug_string(), c.debug) << c.text;
  }
}

struct Refused {
  const char* text;
  const char* message;
};

TEST(CatalogUri, RefusesBadUrisNamingThem) {
  const Refused cases[] = {
      {"memory://x", "unsupported catalog URI scheme: memory://x"},
      {"MEMORY://", "unsupported catalog URI scheme: MEMORY://"},
      {"S3://b", "unsupported catalog URI scheme: S3://b"},
      {"ftp://x", "unsupported catalog URI scheme: ftp://x"},
      {"s3://", "s3 URI missing bucket: s3://"},
      {"s3:///x", "s3 URI missing bucket: s3:///x"},
      {"az:///p", "azure URI missing container: az:///p"},
      {"gcs://", "gcs URI missing bucket: gcs://"},
      {"https:///db", "remote URI missing host: https:///db"},
      {"https://h.example", "remote URI missing database path (expected https://host/<database>): https://h.example"},
      {"https://h.example/", "remote URI missing database path (expected https://host/<database>): https://h.example/"},
      {"http://localhost", "remote URI missing database path (expected https://host/<database>): http://localhost"},
      {"http://evil.example/db", "http:// is only allowed for localhost; use https:// for a remote host: http://evil.example/db"},
      // The host test comes before the database test, and compares the parsed host.
      {"http://evil.example", "http:// is only allowed for localhost; use https:// for a remote host: http://evil.example"},
      {"http://LOCALHOST/db", "http:// is only allowed for localhost; use https:// for a remote host: http://LOCALHOST/db"},
      {"http://[::1]/db", "http:// is only allowed for localhost; use https:// for a remote host: http://[::1]/db"},
      {"http://localhost.evil.example/db",
       "http:// is only allowed for localhost; use https:// for a remote host: http://localhost.evil.example/db"},
      {"http://localhost:1@evil.example/db",
       "remote URI must not carry user info; pass the key as api_key: http://<redacted>@evil.example/db"},
      {"https://user:secret@h.example/db",
       "remote URI must not carry user info; pass the key as api_key: https://<redacted>@h.example/db"},
      {"https://h example/db", "remote URI has an invalid host: https://h example/db"},
      {"https://h.example:99999/db", "remote URI has an invalid host: https://h.example:99999/db"},
      {"https://h.example/a/b", R"(invalid database name "a/b": use non-empty [A-Za-z0-9_-]: https://h.example/a/b)"},
      {"https://h.example/db?x=1", R"(invalid database name "db?x=1": use non-empty [A-Za-z0-9_-]: https://h.example/db?x=1)"},
      {"https://h.example/%2e%2e", R"(invalid database name "%2e%2e": use non-empty [A-Za-z0-9_-]: https://h.example/%2e%2e)"},
  };
  for (const auto& c : cases) {
    auto b = parse_uri(c.text);
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(b.error().kind(), KorvelError::Kind::Backend) << c.text;
    EXPECT_EQ(b.error().message(), c.message) << c.text;
  }
}

TEST(CatalogUri, LocalhostJoinAndPrefixes) {
  EXPECT_TRUE(is_localhost("localhost"));
  EXPECT_TRUE(is_localhost("127.0.0.1:80"));
  EXPECT_FALSE(is_localhost("localhost:1@evil.example"));
  EXPECT_FALSE(is_localhost("127.0.0.1.evil.example"));
  EXPECT_EQ(join_prefix("", "t"), "t");
  EXPECT_EQ(join_prefix("/a/b/", "t"), "a/b/t");
  EXPECT_EQ(parse_uri("s3://b/cat")->join("t-1-0").debug_string(), R"(S3 { bucket: "b", prefix: "cat/t-1-0" })");
  EXPECT_EQ(parse_uri("/tmp/cat")->join("t-1-0").debug_string(), R"(LocalFs { root: "/tmp/cat/t-1-0" })");
  EXPECT_EQ(parse_uri("memory")->join("t-1-0").debug_string(), "Memory");
}

TEST(CatalogConnectOptions, DebugFormNeverShowsSecrets) {
  auto o = options::ConnectOptions::make()
               .with_storage_option("aws_secret_access_key", "s3cr3t-value")
               .with_storage_option("aws_session_token", "tok-value")
               .with_storage_option("google_bearer_token", "bearer-value")
               .with_storage_option("region", "us-east-1")
               .with_api_key("api-key-value");
  const std::string text = o.debug_string();
  for (const char* secret : {"s3cr3t-value", "tok-value", "bearer-value", "api-key-value"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("us-east-1"), std::string::npos);
  EXPECT_NE(text.find("aws_secret_access_key"), std::string::npos);
}

}  // namespace
}  // namespace korvel::catalog::uri
