/*
 * Turns named options into an S3 client and carries out object operations as signed HTTP requests.
 * S3Config first collects option text unchecked; build then validates it and resolves endpoint,
 * addressing style, credentials source and HTTP settings into the store. Object operations go
 * through object_request, which has make_request form the URL and headers before execute sends
 * them, while list calls make_request and execute itself. authorize signs a request with static
 * credentials or with fetched ones, which are cached under a mutex and shared by the threads using
 * the store. classify and error_detail read the error answers.
 */
#include "storage/s3/s3_object_store.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "storage/cloud/crypto.h"
#include "utils/ascii.h"

namespace korvel::storage::s3 {

namespace c = cloud::crypto;
using cloud::Headers;
using cloud::HttpRequest;
using cloud::HttpResponse;
using cloud::Repeat;

namespace {

struct KeyName {
  std::string_view name;
  S3Setting setting;
};

// Several spellings lead to one setting, so they share one stored value and the last one set wins.
// Options applied in map order set "aws_region" before "region", so "region" decides when both are
// given.
constexpr KeyName kNames[] = {
    {"aws_access_key_id", S3Setting::AccessKeyId}, {"access_key_id", S3Setting::AccessKeyId},
    {"aws_secret_access_key", S3Setting::SecretAccessKey}, {"secret_access_key", S3Setting::SecretAccessKey},
    {"aws_session_token", S3Setting::SessionToken}, {"aws_token", S3Setting::SessionToken},
    {"session_token", S3Setting::SessionToken}, {"token", S3Setting::SessionToken},
    {"aws_region", S3Setting::Region}, {"region", S3Setting::Region},
    {"aws_default_region", S3Setting::DefaultRegion}, {"default_region", S3Setting::DefaultRegion},
    {"aws_bucket", S3Setting::Bucket}, {"aws_bucket_name", S3Setting::Bucket}, {"bucket", S3Setting::Bucket},
    {"bucket_name", S3Setting::Bucket},
    {"aws_endpoint", S3Setting::Endpoint}, {"aws_endpoint_url", S3Setting::Endpoint}, {"endpoint", S3Setting::Endpoint},
    {"endpoint_url", S3Setting::Endpoint},
    {"aws_endpoint_url_s3", S3Setting::EndpointS3},
    {"aws_endpoint_url_sts", S3Setting::EndpointSts}, {"endpoint_url_sts", S3Setting::EndpointSts},
    {"aws_imdsv1_fallback", S3Setting::Imdsv1Fallback}, {"imdsv1_fallback", S3Setting::Imdsv1Fallback},
    {"aws_metadata_endpoint", S3Setting::MetadataEndpoint}, {"metadata_endpoint", S3Setting::MetadataEndpoint},
    {"aws_virtual_hosted_style_request", S3Setting::VirtualHostedStyle},
    {"virtual_hosted_style_request", S3Setting::VirtualHostedStyle},
    {"aws_unsigned_payload", S3Setting::UnsignedPayload}, {"unsigned_payload", S3Setting::UnsignedPayload},
    {"aws_checksum_algorithm", S3Setting::ChecksumAlgorithm}, {"checksum_algorithm", S3Setting::ChecksumAlgorithm},
    {"aws_container_credentials_relative_uri", S3Setting::ContainerCredentialsRelativeUri},
    {"container_credentials_relative_uri", S3Setting::ContainerCredentialsRelativeUri},
    {"aws_container_credentials_full_uri", S3Setting::ContainerCredentialsFullUri},
    {"container_credentials_full_uri", S3Setting::ContainerCredentialsFullUri},
    {"aws_container_authorization_token_file", S3Setting::ContainerAuthorizationTokenFile},
    {"container_authorization_token_file", S3Setting::ContainerAuthorizationTokenFile},
    {"aws_web_identity_token_file", S3Setting::WebIdentityTokenFile},
    {"web_identity_token_file", S3Setting::WebIdentityTokenFile},
    {"aws_role_arn", S3Setting::RoleArn}, {"role_arn", S3Setting::RoleArn},
    {"aws_role_session_name", S3Setting::RoleSessionName}, {"role_session_name", S3Setting::RoleSessionName},
    {"aws_copy_if_not_exists", S3Setting::CopyIfNotExists}, {"copy_if_not_exists", S3Setting::CopyIfNotExists},
    {"aws_conditional_put", S3Setting::ConditionalPut}, {"conditional_put", S3Setting::ConditionalPut},
    {"aws_skip_signature", S3Setting::SkipSignature}, {"skip_signature", S3Setting::SkipSignature},
    {"aws_disable_tagging", S3Setting::DisableTagging}, {"disable_tagging", S3Setting::DisableTagging},
    {"aws_s3_express", S3Setting::S3Express}, {"s3_express", S3Setting::S3Express},
    {"aws_request_payer", S3Setting::RequestPayer}, {"request_payer", S3Setting::RequestPayer},
    {"aws_server_side_encryption", S3Setting::ServerSideEncryption},
    {"server_side_encryption", S3Setting::ServerSideEncryption},
    {"aws_sse_kms_key_id", S3Setting::SseKmsKeyId}, {"sse_kms_key_id", S3Setting::SseKmsKeyId},
    {"aws_sse_bucket_key_enabled", S3Setting::SseBucketKeyEnabled},
    {"sse_bucket_key_enabled", S3Setting::SseBucketKeyEnabled},
    {"aws_sse_customer_key_base64", S3Setting::SseCustomerKeyBase64},
    {"sse_customer_key_base64", S3Setting::SseCustomerKeyBase64},
};

struct HttpName {
  std::string_view name;
  S3Setting setting;
};
// Names are kept here without "aws_"; parse_s3_key removes that prefix before it searches this
// table.
constexpr HttpName kHttpNames[] = {
    {"allow_http", S3Setting::AllowHttp}, {"allow_invalid_certificates", S3Setting::AllowInvalidCertificates},
    {"connect_timeout", S3Setting::ConnectTimeout}, {"default_content_type", S3Setting::DefaultContentType},
    {"http1_only", S3Setting::Http1Only}, {"http2_only", S3Setting::Http2Only},
    {"http2_keep_alive_interval", S3Setting::Http2KeepAliveInterval},
    {"http2_keep_alive_timeout", S3Setting::Http2KeepAliveTimeout},
    {"http2_keep_alive_while_idle", S3Setting::Http2KeepAliveWhileIdle},
    {"http2_max_frame_size", S3Setting::Http2MaxFrameSize}, {"pool_idle_timeout", S3Setting::PoolIdleTimeout},
    {"pool_max_idle_per_host", S3Setting::PoolMaxIdlePerHost}, {"proxy_url", S3Setting::ProxyUrl},
    {"proxy_ca_certificate", S3Setting::ProxyCaCertificate}, {"proxy_excludes", S3Setting::ProxyExcludes},
    {"randomize_addresses", S3Setting::RandomizeAddresses}, {"timeout", S3Setting::Timeout},
    {"user_agent", S3Setting::UserAgent},
};

// Gives the current time in UTC in the compact form that AWS signatures use, for example
// 20300102T030405Z. gmtime_r fills a local struct, so threads signing at the same time don't share
// a buffer.
std::string amz_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string encode_key(std::string_view location) { return c::uri_encode(location, true); }

// An absent setting gives the default, while a present one that can't be parsed is an error. The
// error names the option but doesn't repeat its value.
Result<bool, std::string> bool_value(const S3Config& cfg, S3Setting s, std::string_view name, bool dflt) {
  auto v = cfg.get(s);
  if (!v) return dflt;
  auto b = cloud::parse_bool(*v);
  if (!b) return unexpected(fmt::format("{} is not a boolean", name));
  return *b;
}

// There are three outcomes: an error for malformed text, an empty optional when the setting is
// absent, and a value. The empty case lets build keep the HTTP default already in place.
Result<std::optional<std::chrono::milliseconds>, std::string> duration_value(const S3Config& cfg, S3Setting s,
                                                                             std::string_view name) {
  auto v = cfg.get(s);
  if (!v) return std::optional<std::chrono::milliseconds>{};
  auto d = cloud::parse_duration(*v);
  if (!d) return unexpected(fmt::format("{} is not a duration", name));
  return std::optional<std::chrono::milliseconds>{*d};
}

}  // namespace

std::optional<S3Setting> parse_s3_key(std::string_view name) {
  for (const auto& k : kNames) {
    if (k.name == name) return k.setting;
  }
  // Reached only when the first table has no match. Removing the prefix makes "aws_timeout" and
  // "timeout" the same setting; a name found in neither table gives nullopt, which set reports as
  // an error.
  std::string_view bare = name;
  if (bare.starts_with("aws_")) bare.remove_prefix(4);
  for (const auto& k : kHttpNames) {
    if (k.name == bare) return k.setting;
  }
  return std::nullopt;
}

// Only the name is checked here. The value is stored as text and judged in build, so a malformed
// boolean or duration shows up there and not at this call.
Result<void, std::string> S3Config::set(std::string_view name, std::string value) {
  auto s = parse_s3_key(name);
  if (!s) return unexpected(fmt::format("Configuration key: '{}' is not valid for store 'S3'.", name));
  values_[*s] = std::move(value);
  return {};
}

std::optional<std::string> S3Config::get(S3Setting s) const {
  auto it = values_.find(s);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Resolves the collected text into a ready client, or returns the reason for the first setting
// that fails. It works on a copy of the HTTP settings and leaves the configuration unchanged, so
// further changes to the configuration don't reach a store already built.
Result<std::shared_ptr<S3ObjectStore>, std::string> S3Config::build() const {
  S3ObjectStore::Resolved r;
  cloud::HttpSettings h = http;
  r.bucket = get(S3Setting::Bucket).value_or("");
  // A bucket set to empty text is treated like one that was never set.
  if (r.bucket.empty()) return unexpected(std::string("missing bucket name"));
  // The explicit region wins over the default region, and us-east-1 is used when neither is set.
  r.region = get(S3Setting::Region).value_or(get(S3Setting::DefaultRegion).value_or("us-east-1"));
  KORVEL_TRY_ASSIGN(bool virtual_hosted, bool_value(*this, S3Setting::VirtualHostedStyle, "virtual_hosted_style_request", false));
  // The endpoint given for S3 alone takes precedence over the general one.
  auto endpoint = get(S3Setting::EndpointS3);
  if (!endpoint) endpoint = get(S3Setting::Endpoint);
  if (endpoint) {
    // Trailing slashes go because make_request appends a path that starts with one; keeping them
    // would put a double slash into the URL and so into the signed path.
    r.endpoint = *endpoint;
    while (r.endpoint.ends_with('/')) r.endpoint.pop_back();
    if (!r.endpoint.starts_with("http://") && !r.endpoint.starts_with("https://")) {
      return unexpected(fmt::format("endpoint is not an http(s) URL"));
    }
    // With an endpoint of the caller's own, virtual-hosted style means the endpoint is used as it
    // stands: the bucket is added neither to the host nor to the path, so the endpoint must
    // already lead to the bucket. The path_style member forces the bucket into the path whatever
    // the option says.
    r.path_style = path_style || !virtual_hosted;
  } else if (virtual_hosted) {
    // The bucket becomes part of the host name here, so make_request must not repeat it in the
    // path.
    r.endpoint = fmt::format("https://{}.s3.{}.amazonaws.com", r.bucket, r.region);
  } else {
    r.endpoint = fmt::format("https://s3.{}.amazonaws.com", r.region);
    r.path_style = true;
  }
  KORVEL_TRY_ASSIGN(r.skip_signature, bool_value(*this, S3Setting::SkipSignature, "skip_signature", false));
  KORVEL_TRY_ASSIGN(r.unsigned_payload, bool_value(*this, S3Setting::UnsignedPayload, "unsigned_payload", false));
  KORVEL_TRY_ASSIGN(r.imdsv1_fallback, bool_value(*this, S3Setting::Imdsv1Fallback, "imdsv1_fallback", false));
  auto akid = get(S3Setting::AccessKeyId);
  auto secret = get(S3Setting::SecretAccessKey);
  // Half a key pair is refused at once. With neither half, the build goes on and credentials()
  // fetches a pair when a request first has to be signed.
  if (akid.has_value() != secret.has_value()) {
    return unexpected(std::string("an access key id needs a secret access key and the other way round"));
  }
  if (akid) r.static_creds = AwsCredentials{*akid, *secret, get(S3Setting::SessionToken).value_or("")};
  if (auto m = get(S3Setting::MetadataEndpoint)) r.metadata_endpoint = *m;
  // The full URI wins when both are given; the relative one is only a path and is appended to the
  // fixed container credentials host. If neither is set, container_uri isn't assigned here and
  // credentials() may turn to the instance metadata service.
  if (auto full = get(S3Setting::ContainerCredentialsFullUri)) {
    r.container_uri = *full;
  } else if (auto rel = get(S3Setting::ContainerCredentialsRelativeUri)) {
    r.container_uri = "http://169.254.170.2" + *rel;
  }
  r.container_token_file = get(S3Setting::ContainerAuthorizationTokenFile).value_or("");

  // Settings this client does not implement fail the build rather than being ignored.
  for (auto [s, name] : {std::pair{S3Setting::WebIdentityTokenFile, "web_identity_token_file"},
                         std::pair{S3Setting::RoleArn, "role_arn"},
                         std::pair{S3Setting::S3Express, "s3_express"},
                         std::pair{S3Setting::SseCustomerKeyBase64, "sse_customer_key_base64"},
                         std::pair{S3Setting::ChecksumAlgorithm, "checksum_algorithm"},
                         std::pair{S3Setting::EndpointSts, "endpoint_url_sts"}}) {
    // This one is a switch, so spelling out false is accepted and only true is refused. The other
    // settings in the list are refused by their mere presence, whatever their value.
    if (s == S3Setting::S3Express) {
      auto b = bool_value(*this, s, name, false);
      if (!b) return unexpected(b.error());
      if (!*b) continue;
    }
    if (get(s)) return unexpected(fmt::format("{} is not supported by this client", name));
  }
  // These headers are kept apart from extra_headers because they belong to requests that create an
  // object: put_with adds them to puts, and object_request adds them to the start of a multipart
  // upload.
  if (auto sse = get(S3Setting::ServerSideEncryption)) r.extra_put_headers.emplace_back("x-amz-server-side-encryption", *sse);
  if (auto kms = get(S3Setting::SseKmsKeyId)) {
    r.extra_put_headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", *kms);
  }
  KORVEL_TRY_ASSIGN(bool bucket_key, bool_value(*this, S3Setting::SseBucketKeyEnabled, "sse_bucket_key_enabled", false));
  // The header is sent whenever the option was given, so an explicit false reaches the store as
  // "false", while an absent option sends no header.
  if (get(S3Setting::SseBucketKeyEnabled)) {
    r.extra_put_headers.emplace_back("x-amz-server-side-encryption-bucket-key-enabled", bucket_key ? "true" : "false");
  }
  KORVEL_TRY_ASSIGN(bool payer, bool_value(*this, S3Setting::RequestPayer, "request_payer", false));
  // Unlike the put headers, these go on each request that make_request builds, reads and listings
  // included.
  if (payer) r.extra_headers.emplace_back("x-amz-request-payer", "requester");

  // The current field value serves as the default, so an absent option keeps what the HTTP
  // settings held before.
  KORVEL_TRY_ASSIGN(h.allow_http, bool_value(*this, S3Setting::AllowHttp, "allow_http", h.allow_http));
  KORVEL_TRY_ASSIGN(h.allow_invalid_certificates,
                    bool_value(*this, S3Setting::AllowInvalidCertificates, "allow_invalid_certificates",
                               h.allow_invalid_certificates));
  KORVEL_TRY_ASSIGN(h.http1_only, bool_value(*this, S3Setting::Http1Only, "http1_only", h.http1_only));
  KORVEL_TRY_ASSIGN(h.http2_only, bool_value(*this, S3Setting::Http2Only, "http2_only", h.http2_only));
  KORVEL_TRY_ASSIGN(auto ct, duration_value(*this, S3Setting::ConnectTimeout, "connect_timeout"));
  if (ct) h.connect_timeout = *ct;
  KORVEL_TRY_ASSIGN(auto to, duration_value(*this, S3Setting::Timeout, "timeout"));
  if (to) h.request_timeout = *to;
  KORVEL_TRY_ASSIGN(auto pit, duration_value(*this, S3Setting::PoolIdleTimeout, "pool_idle_timeout"));
  if (pit) h.pool_idle_timeout = *pit;
  for (auto [s, name] : {std::pair{S3Setting::Http2KeepAliveInterval, "http2_keep_alive_interval"},
                         std::pair{S3Setting::Http2KeepAliveTimeout, "http2_keep_alive_timeout"}}) {
    auto d = duration_value(*this, s, name);
    if (!d) return unexpected(d.error());
  }
  for (auto [s, name] : {std::pair{S3Setting::Http2KeepAliveWhileIdle, "http2_keep_alive_while_idle"},
                         std::pair{S3Setting::RandomizeAddresses, "randomize_addresses"},
                         std::pair{S3Setting::DisableTagging, "disable_tagging"}}) {
    auto b = bool_value(*this, s, name, false);
    if (!b) return unexpected(b.error());
  }
  if (auto v = get(S3Setting::PoolMaxIdlePerHost)) {
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // from_chars stops at the first character that isn't a digit and still reports success, so the
    // end pointer has to be compared too: "10x" parses as 10 but leaves "x" and is refused. Empty
    // text, a minus sign and a number too large for 32 bits fail through the error code.
    if (ec != std::errc() || p != v->data() + v->size()) return unexpected(std::string("pool_max_idle_per_host is not a number"));
    h.pool_max_idle_per_host = n;
  }
  if (auto v = get(S3Setting::ProxyUrl)) h.proxy_url = *v;
  if (auto v = get(S3Setting::ProxyCaCertificate)) h.proxy_ca_certificate = *v;
  if (auto v = get(S3Setting::ProxyExcludes)) h.proxy_excludes = *v;
  if (auto v = get(S3Setting::UserAgent)) h.user_agent = *v;
  // This check has to come after both the endpoint and allow_http are resolved. It refuses an
  // endpoint that would carry requests unencrypted unless the caller asked for that.
  if (r.endpoint.starts_with("http://") && !h.allow_http) {
    return unexpected(std::string("the endpoint uses plain http but allow_http is not set"));
  }
  auto store = std::make_shared<S3ObjectStore>(std::move(r), std::move(h), retry);
  return store;
}

S3ObjectStore::S3ObjectStore(Resolved cfg, cloud::HttpSettings http, cloud::ClientRetry retry)
    : HttpObjectStore(std::move(http), std::move(retry)), cfg_(std::move(cfg)) {
  // Static secrets are handed to the redactor before the store can send its first request. Fetched
  // ones are added in credentials() when they arrive.
  if (cfg_.static_creds) {
    redactor_.add(cfg_.static_creds->secret_access_key);
    redactor_.add(cfg_.static_creds->session_token);
  }
}

// Credentials appear only as a fixed word, "None" when requests go out unsigned and a placeholder
// otherwise, so this text can be logged.
std::string S3ObjectStore::debug_string() const {
  return fmt::format("AmazonS3 {{ bucket: {:?}, endpoint: {:?}, region: {:?}, path_style: {}, credentials: {} }}",
                     cfg_.bucket, cfg_.endpoint, cfg_.region, cfg_.path_style,
                     cfg_.skip_signature ? "None" : "<redacted>");
}

HttpRequest S3ObjectStore::make_request(std::string method, std::string_view location,
                                        std::vector<std::pair<std::string, std::string>> query, Headers headers,
                                        Bytes body) const {
  // With path style, bucket "data" and location "x.txt" the path is "/data/x.txt"; without path
  // style it is "/x.txt". An empty location addresses the bucket itself, as list needs, and gives
  // "/data" or "/".
  std::string path = cfg_.path_style ? "/" + c::uri_encode(cfg_.bucket, false) : std::string();
  if (!location.empty()) path += "/" + encode_key(location);
  if (path.empty()) path = "/";
  std::string url = cfg_.endpoint + path + cloud::encode_query(query);
  // Added before the request reaches authorize, so those whose names start with x-amz- are covered
  // by the signature.
  for (const auto& h : cfg_.extra_headers) headers.push_back(h);
  HttpRequest req{std::move(method), std::move(url), std::move(headers), std::move(body), ""};
  // The display text leaves out the query string. It reads req.method because the method parameter
  // has been moved from by now.
  req.display = fmt::format("{} {}", req.method, path);
  return req;
}

// Static credentials are returned without taking the lock. Otherwise the cached pair is used while
// it is fresh, and a new one comes from the container endpoint if one is configured or from the
// instance metadata service if not. The lock is held during the fetch, so threads that arrive
// meanwhile wait and then find the new pair instead of fetching their own.
Result<AwsCredentials, ClientError> S3ObjectStore::credentials() {
  if (cfg_.static_creds) return *cfg_.static_creds;
  std::lock_guard lk(creds_mu_);
  // The five-minute margin replaces credentials before they lapse, so a request signed now doesn't
  // carry a pair about to expire: with an expiry at 12:00, a call at 11:54 still uses the cache
  // and one at 11:55 fetches again.
  if (fetched_ && std::chrono::system_clock::now() + std::chrono::minutes(5) < fetched_expiry_) return *fetched_;
  // A separate client with its own settings keeps the store's proxy and time-outs out of this
  // exchange. Plain http must be allowed because the container credentials host is reached that
  // way, and the short limits let a machine without such a service fail within seconds.
  cloud::HttpSettings hs;
  hs.allow_http = true;
  hs.connect_timeout = std::chrono::milliseconds(1000);
  hs.request_timeout = std::chrono::milliseconds(5000);
  cloud::HttpClient meta(hs);
  // Failures of the fetch become Unauthenticated with a fixed sentence; no response text is copied
  // into the error, since these answers can hold secrets.
  auto fail = [](std::string what) {
    return unexpected(ClientError{ClientError::Kind::Unauthenticated, "no S3 credentials: " + what});
  };
  std::string body;
  if (!cfg_.container_uri.empty()) {
    Headers hdr;
    if (!cfg_.container_token_file.empty()) {
      // The file is read again on each fetch, so a token replaced on disk is picked up at the next
      // refresh.
      std::ifstream in(cfg_.container_token_file);
      std::stringstream ss;
      ss << in.rdbuf();
      // Line ends at the close of the file are removed below because a header value can't contain
      // them.
      std::string tok = ss.str();
      while (!tok.empty() && (tok.back() == '\n' || tok.back() == '\r')) tok.pop_back();
      redactor_.add(tok);
      hdr.emplace_back("Authorization", tok);
    }
    auto r = meta.send({"GET", cfg_.container_uri, hdr, Bytes(), "GET container credentials"});
    if (!r || r->status != 200) return fail("the container credentials endpoint did not answer");
    body = r->body.to_string();
  } else {
    const std::string base = cfg_.metadata_endpoint;
    Headers hdr;
    // The token exchange of the metadata service: a PUT obtains a session token valid for 21600
    // seconds, that is six hours, and the two GETs below present it in a header.
    auto tok = meta.send({"PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                          Bytes(), "PUT instance metadata token"});
    if (tok && tok->status == 200) {
      redactor_.add(tok->body.to_string());
      hdr.emplace_back("X-aws-ec2-metadata-token", tok->body.to_string());
    } else if (!cfg_.imdsv1_fallback) {
      return fail("the instance metadata service did not answer");
    }
    auto role = meta.send({"GET", base + "/latest/meta-data/iam/security-credentials/", hdr, Bytes(),
                           "GET instance role"});
    if (!role || role->status != 200) return fail("the instance metadata service names no role");
    std::string name = role->body.to_string();
    // The answer may list several names, one per line. Only the first is used, so "role-a\nrole-b"
    // gives "role-a"; a line end left in place would become part of the next URL.
    if (auto nl = name.find('\n'); nl != std::string::npos) name.resize(nl);
    auto cr = meta.send({"GET", base + "/latest/meta-data/iam/security-credentials/" + c::uri_encode(name, false), hdr,
                         Bytes(), "GET instance credentials"});
    if (!cr || cr->status != 200) return fail("the instance metadata service gave no credentials");
    body = cr->body.to_string();
  }
  // The last argument turns off exceptions, so malformed text gives a discarded value, which has
  // to be tested before the fields are looked at.
  auto j = nlohmann::json::parse(body, nullptr, false);
  // The key id and the secret are required; the session token and the expiry may be missing and
  // have fallbacks below.
  if (j.is_discarded() || !j.is_object() || !j.contains("AccessKeyId") || !j.contains("SecretAccessKey")) {
    return fail("the credentials answer could not be read");
  }
  AwsCredentials creds{j.value("AccessKeyId", ""), j.value("SecretAccessKey", ""), j.value("Token", "")};
  // Both secrets reach the redactor before the pair is cached or returned, so no request is signed
  // with a value it hasn't been given.
  redactor_.add(creds.secret_access_key);
  redactor_.add(creds.session_token);
  fetched_ = creds;
  // Without a stated expiry the pair is taken to last one hour, which with the five-minute margin
  // means it is reused for 55 minutes.
  fetched_expiry_ = j.contains("Expiration") ? cloud::parse_time(j.value("Expiration", ""))
                                             : std::chrono::system_clock::now() + std::chrono::hours(1);
  return creds;
}

// Adds the AWS signature to a request that is otherwise final. The order matters: the date,
// payload hash and session token headers go in first, then the headers to sign are collected, and
// Authorization comes last because it is computed from them. Changing a signed header, the URL or
// a hashed body afterwards would make the store reject the request.
Result<void, ClientError> S3ObjectStore::authorize(HttpRequest& req) {
  if (cfg_.skip_signature) return {};
  KORVEL_TRY_ASSIGN(AwsCredentials creds, credentials());
  SigningInput in;
  in.method = req.method;
  // The parts to sign are taken from the finished URL rather than built again, so the signed path
  // and query match what is sent.
  cloud::UrlParts url = cloud::split_url(req.url);
  in.host = std::move(url.host);
  in.encoded_path = std::move(url.path);
  in.query = std::move(url.query);
  in.amz_date = amz_now();
  in.region = cfg_.region;
  // The fixed word tells the store that the body isn't covered by the signature. Otherwise the
  // body is hashed, and a request without one carries the hash of empty input.
  in.payload_sha256_hex = cfg_.unsigned_payload ? "UNSIGNED-PAYLOAD" : c::hex(c::sha256(req.body.span()));
  req.headers.emplace_back("x-amz-date", in.amz_date);
  req.headers.emplace_back("x-amz-content-sha256", in.payload_sha256_hex);
  if (!creds.session_token.empty()) req.headers.emplace_back("x-amz-security-token", creds.session_token);
  for (const auto& [k, v] : req.headers) {
    // Header names are compared in lower case because HTTP ignores their case. Headers outside
    // this list are sent unsigned, and the host is signed through in.host.
    const std::string l = utils::ascii_lower(k);
    if (l.starts_with("x-amz-") || l == "range" || l == "if-match" || l == "if-none-match" || l == "content-type" ||
        l == "content-md5") {
      in.headers.emplace_back(k, v);
    }
  }
  req.headers.emplace_back("Authorization", authorization(in, creds));
  return {};
}

std::optional<std::string> s3_error_code(std::string_view text) {
  // The 6 below is the length of the opening tag. The search takes the last opening tag, and a
  // missing tag on either side gives nullopt. "<Code> ExpiredToken </Code>" gives "ExpiredToken",
  // while an empty element gives empty text rather than nullopt.
  const size_t open = text.rfind("<Code>");
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = text.find("</Code>", open + 6);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view code = text.substr(open + 6, close - open - 6);
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.front()))) code.remove_prefix(1);
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back()))) code.remove_suffix(1);
  return std::string(code);
}

// Handles only the answers where S3 needs its own reading, conflicts and refused keys sent as 400.
// Other statuses, and a 400 with another code, fall through to the base class.
ClientError::Kind S3ObjectStore::classify(const HttpRequest& req, const HttpResponse& resp) const {
  if (resp.status == 409) {
    // A conflicting conditional write in flight loses like a failed precondition; other
    // conflicts have no kind of their own.
    return cloud::conflict_kind(req);
  }
  if (resp.status == 400) {
    // An expired or unknown key is a refused credential, not a bad request.
    if (auto code = s3_error_code(error_detail(resp))) {
      if (*code == "InvalidAccessKeyId" || *code == "ExpiredToken" || *code == "InvalidToken" ||
          *code == "TokenRefreshRequired") {
        return ClientError::Kind::Unauthenticated;
      }
    }
  }
  return HttpObjectStore::classify(req, resp);
}

// Gives empty text when the body is empty, isn't XML or has no Error element at its root.
// Otherwise the code stays between its tags, because s3_error_code looks for them when classify
// asks.
std::string S3ObjectStore::error_detail(const HttpResponse& resp) const {
  pugi::xml_document doc;
  if (resp.body.empty() || !doc.load_buffer(resp.body.data(), resp.body.size())) return {};
  auto err = doc.child("Error");
  if (!err) return {};
  // Only the code and the message: the rest of an error document can echo request
  // details (the canonical request lists signed header values).
  return fmt::format("<Code>{}</Code> {}", err.child_value("Code"), err.child_value("Message"));
}

Result<HttpResponse, ClientError> S3ObjectStore::object_request(std::string method, std::string_view location,
                                                                std::vector<std::pair<std::string, std::string>> query,
                                                                Headers headers, Bytes body, Repeat repeat) {
  // A POST whose only query entry is "uploads" starts a multipart upload. S3 takes the encryption
  // settings at that point and applies them to the whole object, so the part uploads and the
  // completing POST don't get these headers.
  if (method == "POST" && query.size() == 1 && query[0].first == "uploads") {
    for (const auto& h : cfg_.extra_put_headers) headers.push_back(h);
  }
  return execute(make_request(std::move(method), location, std::move(query), std::move(headers), std::move(body)),
                 repeat);
}

// The new object's etag stands in the XML body of the completing answer; the response header is
// used only when the body names none.
std::optional<std::string> S3ObjectStore::etag_after_complete(std::string_view, const HttpResponse& resp) {
  std::string e = cloud::xml_text(resp.body.view(), "ETag");
  if (e.empty()) return resp.header("etag");
  return e;
}

namespace {
// Gives the caller's fallback when the header is missing or doesn't start with a number that fits
// 64 bits.
uint64_t content_length(const HttpResponse& r, uint64_t dflt) {
  auto v = r.header("content-length");
  if (!v) return dflt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  return ec == std::errc() ? n : dflt;
}
}  // namespace

Result<ObjectMeta, ClientError> S3ObjectStore::head(std::string_view location) {
  KORVEL_TRY_ASSIGN(HttpResponse r, object_request("HEAD", location, {}, {}, Bytes(), Repeat::Safe));
  // A HEAD answer has no body to measure, so the size comes from the header alone and a missing
  // one counts as 0.
  return cloud::meta_of_headers(r, content_length(r, 0));
}

Result<GetResult, ClientError> S3ObjectStore::read_response(std::string_view location, HttpResponse r) const {
  // The length and the metadata are read first because the response is moved into the result
  // below. Without a length header, the number of bytes received stands in for it.
  const uint64_t whole = content_length(r, r.body.size());
  ObjectMeta meta = cloud::meta_of_headers(r, 0);
  return cloud::get_result_of(location, std::move(r), std::move(meta), whole);
}

Result<GetResult, ClientError> S3ObjectStore::get(std::string_view location) {
  KORVEL_TRY_ASSIGN(HttpResponse r, object_request("GET", location, {}, {}, Bytes(), Repeat::Safe));
  return read_response(location, std::move(r));
}

Result<GetResult, ClientError> S3ObjectStore::get_range(std::string_view location, uint64_t start, uint64_t end) {
  // An HTTP range names its last byte inclusively, so an empty range can't be expressed. Refusing
  // it here also keeps end - 1 from wrapping at zero.
  if (end <= start) return unexpected(ClientError::generic(fmt::format("invalid range {}..{}", start, end)));
  // The end changes from exclusive to inclusive: start 4 and end 8 are sent as "bytes=4-7".
  KORVEL_TRY_ASSIGN(HttpResponse r, object_request("GET", location, {},
                                                   {{"Range", fmt::format("bytes={}-{}", start, end - 1)}}, Bytes(),
                                                   Repeat::Safe));
  // A store that honours the range answers 206, so 200 means the whole object came back. The
  // status is noted now because the response is moved away in the next step.
  const bool whole = r.status == 200;
  KORVEL_TRY_ASSIGN(GetResult g, read_response(location, std::move(r)));
  // The store ignored the range: cut the requested bytes out of the whole object.
  if (whole) cloud::cut_range(g, start, end);
  return g;
}

Result<GetResult, ClientError> S3ObjectStore::get_suffix(std::string_view location, uint64_t n) {
  return cloud::suffix_or_empty(suffix_request(location, n), *this, location);
}

Result<GetResult, ClientError> S3ObjectStore::suffix_request(std::string_view location, uint64_t n) {
  // A range without a start asks for the end of the object: n = 100 is sent as "bytes=-100", with
  // no need to know the object's size first.
  KORVEL_TRY_ASSIGN(HttpResponse r, object_request("GET", location, {}, {{"Range", fmt::format("bytes=-{}", n)}},
                                                   Bytes(), Repeat::Safe));
  const bool whole = r.status == 200;
  KORVEL_TRY_ASSIGN(GetResult g, read_response(location, std::move(r)));
  // As in get_range, a 200 carries the whole object, of which only the last n bytes are wanted.
  if (whole) cloud::keep_suffix(g, n);
  return g;
}

Result<std::optional<GetResult>, ClientError> S3ObjectStore::get_if_none_match(std::string_view location,
                                                                               std::string_view etag) {
  auto r = object_request("GET", location, {}, {{"If-None-Match", std::string(etag)}}, Bytes(), Repeat::Safe);
  if (!r) {
    // An unchanged object arrives as an error of kind NotModified. It becomes a success holding an
    // empty optional, so callers can tell "still the same" from a real failure.
    if (r.error().kind == ClientError::Kind::NotModified) return std::optional<GetResult>{};
    return unexpected(r.error());
  }
  KORVEL_TRY_ASSIGN(GetResult g, read_response(location, std::move(*r)));
  return std::optional<GetResult>{std::move(g)};
}

// The shared path of the puts. The caller's conditions become the header list, to which the
// content type and the configured put headers are added; repeat tells execute whether sending the
// request twice is acceptable.
Result<PutResult, ClientError> S3ObjectStore::put_with(std::string_view location, Bytes body, Headers conditions,
                                                       Repeat repeat) {
  conditions.emplace_back("Content-Type", "application/octet-stream");
  for (const auto& h : cfg_.extra_put_headers) conditions.push_back(h);
  KORVEL_TRY_ASSIGN(HttpResponse r, object_request("PUT", location, {}, std::move(conditions), std::move(body), repeat));
  // The etag stays absent when the store's answer has no such header.
  return PutResult{r.header("etag")};
}

Result<PutResult, ClientError> S3ObjectStore::put(std::string_view location, Bytes body, PutMode mode) {
  // The condition lets the put succeed only when no object exists. It is marked unsafe to repeat:
  // if the first attempt landed and its reply was lost, a second would meet the object just
  // written and report a conflict with itself.
  if (mode == PutMode::Create) return put_with(location, std::move(body), {{"If-None-Match", "*"}}, Repeat::Unsafe);
  // An overwrite sends the same bytes without a condition, so repeating it leaves the same
  // content.
  return put_with(location, std::move(body), {}, Repeat::Safe);
}

Result<PutResult, ClientError> S3ObjectStore::put_if_match(std::string_view location, Bytes body,
                                                           std::string_view etag) {
  // Unsafe to repeat for a similar reason: once the first attempt lands, the object may carry a
  // new etag and a second would fail against its own write.
  return put_with(location, std::move(body), {{"If-Match", std::string(etag)}}, Repeat::Unsafe);
}

Result<std::unique_ptr<MultipartUpload>, ClientError> S3ObjectStore::put_multipart(std::string_view location) {
  // The upload gets shared ownership of the store, so the store must itself be held by a
  // shared_ptr, as build arranges.
  return cloud::start_xml_multipart(shared_from_this(), std::string(location));
}

Result<void, ClientError> S3ObjectStore::delete_object(std::string_view location) {
  // Deleting twice ends in the same state as deleting once, so the request may be repeated.
  return cloud::ignore_not_found(object_request("DELETE", location, {}, {}, Bytes(), Repeat::Safe));
}

Result<void, ClientError> S3ObjectStore::copy(std::string_view from, std::string_view to) {
  // The source is named by bucket and encoded key in a header, so the data doesn't pass through
  // this client. The source bucket is the configured one, which limits copies to a single bucket.
  const std::string source = "/" + c::uri_encode(cfg_.bucket, false) + "/" + encode_key(from);
  KORVEL_TRY_ASSIGN(HttpResponse r, object_request("PUT", to, {}, {{"x-amz-copy-source", source}}, Bytes(), Repeat::Safe));
  // S3 can send status 200 before a copy has finished and then report the failure in the body.
  // Without this check such a copy would count as done, and a rename would go on to delete the
  // source.
  if (r.body.view().find("<Error>") != std::string_view::npos) {
    return unexpected(ClientError::generic(fmt::format("copy to {} failed: {}", to, cloud::xml_text(r.body.view(), "Code"))));
  }
  return {};
}

// Collects the pages of a listing into one vector in the order the store sends them. An error on
// any page fails the whole call, so entries already gathered aren't returned as if they were
// complete.
Result<std::vector<ListEntry>, ClientError> S3ObjectStore::list(std::string_view prefix) {
  std::vector<ListEntry> out;
  std::string token;
  // The slash limits matches to whole segments: prefix "a" is sent as "a/", which finds "a/x" but
  // not "ab/x". An empty prefix stays empty and lists the whole bucket.
  const std::string pfx = prefix.empty() ? std::string() : std::string(prefix) + "/";
  while (true) {
    std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"}};
    if (!pfx.empty()) q.emplace_back("prefix", pfx);
    // The first request has no token; each later one passes the token from the page before, which
    // tells the store where to go on.
    if (!token.empty()) q.emplace_back("continuation-token", token);
    // The empty location addresses the bucket rather than an object.
    HttpRequest req = make_request("GET", "", std::move(q), {}, Bytes());
    KORVEL_TRY_ASSIGN(HttpResponse r, execute(std::move(req), Repeat::Safe));
    pugi::xml_document doc;
    if (!doc.load_buffer(r.body.data(), r.body.size())) {
      return unexpected(ClientError::generic(fmt::format("listing of {:?}: unreadable answer", prefix)));
    }
    auto root = doc.child("ListBucketResult");
    for (auto item : root.children("Contents")) {
      ListEntry e;
      e.location = item.child_value("Key");
      e.meta.size = item.child("Size").text().as_ullong();
      e.meta.last_modified = cloud::parse_time(item.child_value("LastModified"));
      // Tested separately so that a missing element leaves the etag absent instead of turning it
      // into empty text.
      if (item.child("ETag")) e.meta.etag = std::string(item.child_value("ETag"));
      out.push_back(std::move(e));
    }
    // Any value other than "true", a missing element included, marks the last page.
    if (std::string_view(root.child_value("IsTruncated")) != "true") break;
    token = root.child_value("NextContinuationToken");
    if (token.empty()) break;
  }
  return out;
}

}  // namespace korvel::storage::s3
