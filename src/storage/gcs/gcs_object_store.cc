#include "storage/gcs/gcs_object_store.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "storage/cloud/crypto.h"
#include "storage/cloud/http_options.h"

namespace korvel::storage::gcs {

namespace c = cloud::crypto;
using cloud::Headers;
using cloud::HttpRequest;
using cloud::HttpResponse;
using cloud::Repeat;
using json = nlohmann::json;

namespace {

// Accepted option names and the setting each selects.
const cloud::OptionNames& key_names() {
  static const cloud::OptionNames k = {
      {"google_service_account", "service_account_path"},
      {"service_account", "service_account_path"},
      {"google_service_account_path", "service_account_path"},
      {"service_account_path", "service_account_path"},
      {"google_application_credentials", "service_account_path"},
      {"google_service_account_key", "service_account_key"},
      {"service_account_key", "service_account_key"},
      {"google_bucket", "bucket"},
      {"google_bucket_name", "bucket"},
      {"bucket", "bucket"},
      {"bucket_name", "bucket"},
      {"google_skip_signature", "skip_signature"},
      {"skip_signature", "skip_signature"},
      {"google_endpoint", "endpoint"},
      {"google_base_url", "endpoint"},
      {"endpoint", "endpoint"},
      {"google_metadata_endpoint", "metadata_endpoint"},
      {"metadata_endpoint", "metadata_endpoint"},
  };
  return k;
}

std::string encode(std::string_view s) { return c::uri_encode(s, false); }

ObjectMeta meta_of_json(const json& j) {
  ObjectMeta m;
  m.size = cloud::parse_u64(j.value("size", "0"));
  m.last_modified = cloud::parse_time(j.value("updated", ""));
  if (j.contains("generation")) {
    const auto& g = j["generation"];
    m.etag = g.is_string() ? g.get<std::string>() : g.dump();
  }
  return m;
}

}  // namespace

Result<void, std::string> GcsConfig::set(std::string_view name, std::string value) {
  return cloud::set_option(values_, key_names(), "google_", "GCS", name, std::move(value));
}

Result<std::shared_ptr<GcsObjectStore>, std::string> GcsConfig::build() const {
  auto get = [&](std::string_view k) { return cloud::option(values_, k); };
  GcsObjectStore::Resolved r;
  cloud::HttpSettings h = http;
  r.bucket = get("bucket").value_or(bucket);
  if (r.bucket.empty()) return unexpected(std::string("missing bucket name"));
  r.credential = credential;
  KORVEL_TRY_ASSIGN(r.skip_signature, cloud::bool_option(values_, "skip_signature", false));
  if (auto e = get("endpoint")) {
    r.base_url = *e;
    while (r.base_url.ends_with('/')) r.base_url.pop_back();
  }
  if (auto m = get("metadata_endpoint")) r.metadata_endpoint = *m;
  std::optional<std::string> key_json = get("service_account_key");
  if (!key_json) {
    if (auto path = get("service_account_path")) {
      std::ifstream in(*path);
      if (!in) return unexpected(fmt::format("cannot read the service account file {}", *path));
      std::stringstream ss;
      ss << in.rdbuf();
      key_json = ss.str();
    }
  }
  if (key_json) {
    auto j = json::parse(*key_json, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("private_key") || !j.contains("client_email")) {
      return unexpected(std::string("the service account key is not a service-account JSON document"));
    }
    r.service_account = GcsObjectStore::ServiceAccount{j.value("client_email", ""), j.value("private_key", ""),
                                                       j.value("token_uri", "https://oauth2.googleapis.com/token")};
  }
  KORVEL_TRY(cloud::apply_http_options(values_, h));
  if (r.base_url.starts_with("http://") && !h.allow_http) {
    return unexpected(std::string("the endpoint uses plain http but allow_http is not set"));
  }
  return std::make_shared<GcsObjectStore>(std::move(r), std::move(h), retry);
}

GcsObjectStore::GcsObjectStore(Resolved cfg, cloud::HttpSettings http, cloud::ClientRetry retry)
    : HttpObjectStore(std::move(http), std::move(retry)), cfg_(std::move(cfg)) {
  if (cfg_.service_account) redactor_.add(cfg_.service_account->private_key);
}

std::string GcsObjectStore::debug_string() const {
  return fmt::format("GoogleCloudStorage {{ bucket: {:?}, base_url: {:?}, credentials: {} }}", cfg_.bucket,
                     cfg_.base_url, cfg_.skip_signature ? "None" : "<redacted>");
}

Result<std::string, ClientError> GcsObjectStore::token() {
  std::lock_guard lk(token_mu_);
  if (!token_.empty() && std::chrono::steady_clock::now() < token_expiry_) return token_;
  cloud::HttpSettings hs;
  hs.allow_http = true;
  hs.connect_timeout = std::chrono::seconds(5);
  hs.request_timeout = std::chrono::seconds(30);
  cloud::HttpClient http(hs);
  auto fail = [](std::string what) {
    return unexpected(ClientError{ClientError::Kind::Unauthenticated, "no GCS credentials: " + what});
  };
  Result<HttpResponse, cloud::TransportError> r;
  if (cfg_.service_account) {
    const auto& sa = *cfg_.service_account;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string header = c::base64url(R"({"alg":"RS256","typ":"JWT"})");
    const std::string claims = c::base64url(json{{"iss", sa.client_email},
                                                 {"scope", "https://www.googleapis.com/auth/devstorage.read_write"},
                                                 {"aud", sa.token_uri},
                                                 {"iat", now},
                                                 {"exp", now + 3600}}
                                                .dump());
    auto sig = c::rs256_sign(sa.private_key, header + "." + claims);
    if (!sig) return fail(sig.error());
    const std::string assertion = header + "." + claims + "." + c::base64url(*sig);
    redactor_.add(assertion);
    const std::string form = "grant_type=" + encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                             "&assertion=" + assertion;
    r = http.send({"POST", sa.token_uri, {{"Content-Type", "application/x-www-form-urlencoded"}},
                   Bytes::copy_of(form), "POST token"});
  } else {
    r = http.send({"GET", cfg_.metadata_endpoint + "/computeMetadata/v1/instance/service-accounts/default/token",
                   {{"Metadata-Flavor", "Google"}}, Bytes(), "GET metadata token"});
  }
  if (!r) return fail("the token endpoint did not answer");
  if (r->status != 200) return fail(fmt::format("the token endpoint answered {}", r->status));
  auto j = json::parse(r->body.view(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
    return fail("the token answer could not be read");
  }
  token_ = j["access_token"].get<std::string>();
  redactor_.add(token_);
  const int64_t ttl = j.contains("expires_in") && j["expires_in"].is_number() ? j["expires_in"].get<int64_t>() : 3600;
  token_expiry_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(0, ttl - 300));
  return token_;
}

Result<void, ClientError> GcsObjectStore::authorize(HttpRequest& req) {
  if (cfg_.credential) {
    auto t = cfg_.credential->get_credential();
    redactor_.add(*t);
    req.headers.emplace_back("Authorization", "Bearer " + *t);
    return {};
  }
  if (cfg_.skip_signature) return {};
  KORVEL_TRY_ASSIGN(std::string t, token());
  req.headers.emplace_back("Authorization", "Bearer " + t);
  return {};
}

std::string GcsObjectStore::error_detail(const HttpResponse& resp) const {
  if (resp.body.empty()) return {};
  auto j = json::parse(resp.body.view(), nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_object()) {
    return j["error"].value("message", "");
  }
  pugi::xml_document doc;
  if (doc.load_buffer(resp.body.data(), resp.body.size()) && doc.child("Error")) {
    return fmt::format("{}: {}", doc.child("Error").child_value("Code"), doc.child("Error").child_value("Message"));
  }
  return {};
}

HttpRequest GcsObjectStore::json_request(std::string method, std::string path,
                                         std::vector<std::pair<std::string, std::string>> query, Headers headers,
                                         Bytes body) const {
  HttpRequest req{std::move(method), cfg_.base_url + path + cloud::encode_query(query), std::move(headers), std::move(body), ""};
  req.display = fmt::format("{} {}", req.method, path);
  return req;
}

Result<HttpResponse, ClientError> GcsObjectStore::object_request(std::string method, std::string_view location,
                                                                 std::vector<std::pair<std::string, std::string>> query,
                                                                 Headers headers, Bytes body, Repeat repeat) {
  // The XML API: /{bucket}/{object}.
  const std::string path = "/" + encode(cfg_.bucket) + "/" + c::uri_encode(location, true);
  return execute(json_request(std::move(method), path, std::move(query), std::move(headers), std::move(body)),
                 repeat);
}

std::optional<std::string> GcsObjectStore::etag_after_complete(std::string_view location, const HttpResponse& resp) {
  if (auto g = resp.header("x-goog-generation")) return g;
  auto m = head(location);
  if (m) return m->etag;
  return std::nullopt;
}

Result<ObjectMeta, ClientError> GcsObjectStore::head(std::string_view location) {
  KORVEL_TRY_ASSIGN(HttpResponse r,
                    execute(json_request("GET", fmt::format("/storage/v1/b/{}/o/{}", encode(cfg_.bucket), encode(location)),
                                         {}, {}, Bytes())));
  auto j = json::parse(r.body.view(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return unexpected(ClientError::generic(fmt::format("metadata of {}: unreadable answer", location)));
  }
  return meta_of_json(j);
}

Result<GetResult, ClientError> GcsObjectStore::media(std::string_view location, Headers headers) {
  KORVEL_TRY_ASSIGN(HttpResponse r,
                    execute(json_request("GET", fmt::format("/storage/v1/b/{}/o/{}", encode(cfg_.bucket), encode(location)),
                                         {{"alt", "media"}}, std::move(headers), Bytes())));
  ObjectMeta meta;
  meta.etag = r.header("x-goog-generation");
  if (auto lm = r.header("last-modified")) meta.last_modified = cloud::parse_time(*lm);
  // Of a whole object, the stored length is the object's size; a body of another
  // length is caught by the provider's whole-object check.
  auto stored = r.header("x-goog-stored-content-length");
  const uint64_t whole = stored ? cloud::parse_u64(*stored, r.body.size()) : r.body.size();
  return cloud::get_result_of(location, std::move(r), std::move(meta), whole);
}

Result<GetResult, ClientError> GcsObjectStore::get(std::string_view location) { return media(location, {}); }

Result<GetResult, ClientError> GcsObjectStore::get_range(std::string_view location, uint64_t start, uint64_t end) {
  if (end <= start) return unexpected(ClientError::generic(fmt::format("invalid range {}..{}", start, end)));
  KORVEL_TRY_ASSIGN(GetResult g, media(location, {{"Range", fmt::format("bytes={}-{}", start, end - 1)}}));
  // Whole object returned: cut the range out.
  if (g.range.first == 0 && g.range.second == g.bytes.size() && start > 0) cloud::cut_range(g, start, end);
  return g;
}

Result<GetResult, ClientError> GcsObjectStore::get_suffix(std::string_view location, uint64_t n) {
  return cloud::suffix_or_empty(suffix_request(location, n), *this, location);
}

Result<GetResult, ClientError> GcsObjectStore::suffix_request(std::string_view location, uint64_t n) {
  KORVEL_TRY_ASSIGN(GetResult g, media(location, {{"Range", fmt::format("bytes=-{}", n)}}));
  cloud::keep_suffix(g, n);
  return g;
}

Result<std::optional<GetResult>, ClientError> GcsObjectStore::get_if_none_match(std::string_view location,
                                                                                std::string_view etag) {
  auto r = execute(json_request("GET", fmt::format("/storage/v1/b/{}/o/{}", encode(cfg_.bucket), encode(location)),
                                {{"alt", "media"}, {"ifGenerationNotMatch", std::string(etag)}}, {}, Bytes()));
  if (!r) {
    if (r.error().kind == ClientError::Kind::NotModified) return std::optional<GetResult>{};
    return unexpected(r.error());
  }
  KORVEL_TRY_ASSIGN(GetResult g, get(location));
  return std::optional<GetResult>{std::move(g)};
}

Result<PutResult, ClientError> GcsObjectStore::upload(std::string_view location, Bytes body,
                                                      std::optional<std::string> if_generation, Repeat repeat) {
  std::vector<std::pair<std::string, std::string>> q{{"uploadType", "media"}, {"name", std::string(location)}};
  if (if_generation) q.emplace_back("ifGenerationMatch", *if_generation);
  KORVEL_TRY_ASSIGN(HttpResponse r,
                    execute(json_request("POST", fmt::format("/upload/storage/v1/b/{}/o", encode(cfg_.bucket)),
                                         std::move(q), {{"Content-Type", "application/octet-stream"}}, std::move(body)),
                            repeat));
  auto j = json::parse(r.body.view(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return PutResult{};
  return PutResult{meta_of_json(j).etag};
}

Result<PutResult, ClientError> GcsObjectStore::put(std::string_view location, Bytes body, PutMode mode) {
  if (mode == PutMode::Create) return upload(location, std::move(body), "0", Repeat::Unsafe);
  return upload(location, std::move(body), std::nullopt, Repeat::Safe);
}

Result<PutResult, ClientError> GcsObjectStore::put_if_match(std::string_view location, Bytes body,
                                                            std::string_view etag) {
  // A generation is a decimal number; any other etag cannot be the current one.
  if (etag.empty() || etag.find_first_not_of("0123456789") != std::string_view::npos) {
    return unexpected(ClientError::precondition(fmt::format("{}: the etag is not a generation", location)));
  }
  return upload(location, std::move(body), std::string(etag), Repeat::Unsafe);
}

Result<std::unique_ptr<MultipartUpload>, ClientError> GcsObjectStore::put_multipart(std::string_view location) {
  return cloud::start_xml_multipart(shared_from_this(), std::string(location));
}

Result<void, ClientError> GcsObjectStore::delete_object(std::string_view location) {
  return cloud::ignore_not_found(execute(
      json_request("DELETE", fmt::format("/storage/v1/b/{}/o/{}", encode(cfg_.bucket), encode(location)), {}, {},
                   Bytes())));
}

Result<void, ClientError> GcsObjectStore::copy(std::string_view from, std::string_view to) {
  std::string token;
  for (int rounds = 0; rounds < 1000; ++rounds) {
    std::vector<std::pair<std::string, std::string>> q;
    if (!token.empty()) q.emplace_back("rewriteToken", token);
    KORVEL_TRY_ASSIGN(HttpResponse r,
                      execute(json_request("POST",
                                           fmt::format("/storage/v1/b/{0}/o/{1}/rewriteTo/b/{0}/o/{2}", encode(cfg_.bucket),
                                                       encode(from), encode(to)),
                                           std::move(q), {{"Content-Type", "application/json"}}, Bytes::copy_of("{}"))));
    auto j = json::parse(r.body.view(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return unexpected(ClientError::generic("copy: unreadable answer"));
    if (j.value("done", false)) return {};
    token = j.value("rewriteToken", "");
    if (token.empty()) return unexpected(ClientError::generic("copy: no rewrite token"));
  }
  return unexpected(ClientError::generic("copy: too many rewrite rounds"));
}

Result<std::vector<ListEntry>, ClientError> GcsObjectStore::list(std::string_view prefix) {
  std::vector<ListEntry> out;
  std::string page;
  const std::string pfx = prefix.empty() ? std::string() : std::string(prefix) + "/";
  while (true) {
    std::vector<std::pair<std::string, std::string>> q;
    if (!pfx.empty()) q.emplace_back("prefix", pfx);
    if (!page.empty()) q.emplace_back("pageToken", page);
    KORVEL_TRY_ASSIGN(HttpResponse r, execute(json_request("GET", fmt::format("/storage/v1/b/{}/o", encode(cfg_.bucket)),
                                                           std::move(q), {}, Bytes())));
    auto j = json::parse(r.body.view(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return unexpected(ClientError::generic(fmt::format("listing of {:?}: unreadable answer", prefix)));
    }
    if (j.contains("items") && j["items"].is_array()) {
      for (const auto& item : j["items"]) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
          return unexpected(ClientError::generic(fmt::format("listing of {:?}: an item without a name", prefix)));
        }
        out.push_back(ListEntry{item["name"].get<std::string>(), meta_of_json(item)});
      }
    }
    if (!j.contains("nextPageToken") || !j["nextPageToken"].is_string()) break;
    page = j["nextPageToken"].get<std::string>();
    if (page.empty()) break;
  }
  return out;
}

}  // namespace korvel::storage::gcs
