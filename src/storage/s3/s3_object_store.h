// S3ObjectStore: our S3 REST client (path-style or virtual-hosted requests, SigV4
// signing, XML answers). S3Config is its configuration builder: it accepts the S3
// configuration names (the storage options of an S3 catalog), keeps their values as
// text, and converts them when the client is built (a value it cannot use fails the
// build). Credentials come from the options (static keys and session token), or
// without them from the container-credentials endpoint or the instance metadata
// service named by the options; process environment variables are never read.
// No credential value appears in the client's debug form or in any error it reports.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/cloud/http_object_store.h"
#include "storage/cloud/xml_multipart.h"
#include "storage/s3/sigv4.h"

namespace korvel::storage::s3 {

// The settings an option name can select (one per row of accepted names).
enum class S3Setting {
  AccessKeyId, SecretAccessKey, SessionToken, Region, DefaultRegion, Bucket, Endpoint, EndpointS3,
  EndpointSts, Imdsv1Fallback, MetadataEndpoint, VirtualHostedStyle, UnsignedPayload, ChecksumAlgorithm,
  ContainerCredentialsRelativeUri, ContainerCredentialsFullUri, ContainerAuthorizationTokenFile,
  WebIdentityTokenFile, RoleArn, RoleSessionName, CopyIfNotExists, ConditionalPut, SkipSignature,
  DisableTagging, S3Express, RequestPayer, ServerSideEncryption, SseKmsKeyId, SseBucketKeyEnabled,
  SseCustomerKeyBase64,
  // HTTP client settings
  AllowHttp, AllowInvalidCertificates, ConnectTimeout, DefaultContentType, Http1Only, Http2Only,
  Http2KeepAliveInterval, Http2KeepAliveTimeout, Http2KeepAliveWhileIdle, Http2MaxFrameSize,
  PoolIdleTimeout, PoolMaxIdlePerHost, ProxyUrl, ProxyCaCertificate, ProxyExcludes, RandomizeAddresses,
  Timeout, UserAgent,
};

// The setting an option name selects; none for a name the parser does not know.
std::optional<S3Setting> parse_s3_key(std::string_view name);

class S3ObjectStore;

class S3Config {
 public:
  // Sets one option by name; the error text for a name that is not an S3 key.
  Result<void, std::string> set(std::string_view name, std::string value);
  void set(S3Setting s, std::string value) { values_[s] = std::move(value); }
  std::optional<std::string> get(S3Setting s) const;

  // Path-style requests (for custom endpoints).
  bool path_style = false;
  cloud::HttpSettings http;  // defaults before the options
  cloud::ClientRetry retry;

  // Builds the client; the error text names the setting that could not be used.
  Result<std::shared_ptr<S3ObjectStore>, std::string> build() const;

 private:
  std::map<S3Setting, std::string> values_;
};

class S3ObjectStore final : public cloud::HttpObjectStore,
                            public cloud::XmlRequester,
                            public std::enable_shared_from_this<S3ObjectStore> {
 public:
  struct Resolved {
    std::string bucket;
    std::string region;
    std::string endpoint;  // scheme://host[:port][/base], no trailing '/'
    bool path_style = false;
    bool skip_signature = false;
    bool unsigned_payload = false;
    std::optional<AwsCredentials> static_creds;
    std::string metadata_endpoint = "http://169.254.169.254";
    bool imdsv1_fallback = false;
    std::string container_uri;         // full URI of the container credentials endpoint
    std::string container_token_file;  // its authorization token, from this file
    cloud::Headers extra_put_headers;         // server-side encryption, requester pays
    cloud::Headers extra_headers;             // requester pays on every request
  };
  S3ObjectStore(Resolved cfg, cloud::HttpSettings http, cloud::ClientRetry retry);

  std::string debug_string() const override;
  Result<ObjectMeta, ClientError> head(std::string_view location) override;
  Result<GetResult, ClientError> get(std::string_view location) override;
  Result<GetResult, ClientError> get_range(std::string_view location, uint64_t start, uint64_t end) override;
  Result<PutResult, ClientError> put(std::string_view location, Bytes body, PutMode mode) override;
  Result<std::unique_ptr<MultipartUpload>, ClientError> put_multipart(std::string_view location) override;
  Result<void, ClientError> delete_object(std::string_view location) override;
  Result<std::vector<ListEntry>, ClientError> list(std::string_view prefix) override;
  Result<void, ClientError> copy(std::string_view from, std::string_view to) override;
  Result<std::optional<GetResult>, ClientError> get_if_none_match(std::string_view location,
                                                                  std::string_view etag) override;
  Result<GetResult, ClientError> get_suffix(std::string_view location, uint64_t n) override;
  Result<PutResult, ClientError> put_if_match(std::string_view location, Bytes body, std::string_view etag) override;

  Result<cloud::HttpResponse, ClientError> object_request(std::string method, std::string_view location,
                                                          std::vector<std::pair<std::string, std::string>> query,
                                                          cloud::Headers headers, Bytes body,
                                                          cloud::Repeat repeat) override;
  std::optional<std::string> etag_after_complete(std::string_view location, const cloud::HttpResponse& resp) override;

  const Resolved& resolved() const { return cfg_; }

 protected:
  Result<void, ClientError> authorize(cloud::HttpRequest& req) override;
  std::string error_detail(const cloud::HttpResponse& resp) const override;
  ClientError::Kind classify(const cloud::HttpRequest& req, const cloud::HttpResponse& resp) const override;

 private:
  Result<GetResult, ClientError> suffix_request(std::string_view location, uint64_t n);
  cloud::HttpRequest make_request(std::string method, std::string_view location,
                                  std::vector<std::pair<std::string, std::string>> query, cloud::Headers headers,
                                  Bytes body) const;
  Result<GetResult, ClientError> read_response(std::string_view location, cloud::HttpResponse resp) const;
  Result<PutResult, ClientError> put_with(std::string_view location, Bytes body, cloud::Headers conditions,
                                          cloud::Repeat repeat);
  Result<AwsCredentials, ClientError> credentials();

  Resolved cfg_;
  std::mutex creds_mu_;
  std::optional<AwsCredentials> fetched_;                         // guarded by creds_mu_
  std::chrono::system_clock::time_point fetched_expiry_;          // guarded by creds_mu_
};

// The S3 error code of an error text: the trimmed text between the last "<Code>" and
// the first "</Code>" after it; none when either is missing.
std::optional<std::string> s3_error_code(std::string_view text);

}  // namespace korvel::storage::s3
