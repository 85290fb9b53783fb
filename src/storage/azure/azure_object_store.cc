/*
 * Turns object-store calls into Azure Blob REST requests and their answers back into results.
 * AzureConfig collects options under canonical names, and build resolves them once into the
 * credentials and endpoint a store keeps. The public operations go through blob_request, which
 * builds the URL and hands the request to the inherited execute; authorize, error_detail and
 * classify are the Azure-specific hooks for credentials, error text and error kinds. A multipart
 * upload shares one BlockState with its pending parts: parts are numbered when created, uploaded
 * as uncommitted blocks, and become the blob when complete sends the block list.
 */
#include "storage/azure/azure_object_store.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "storage/cloud/crypto.h"
#include "storage/cloud/http_options.h"
#include "utils/ascii.h"

namespace korvel::storage::azure {

namespace c = cloud::crypto;
using cloud::Headers;
using cloud::HttpRequest;
using cloud::HttpResponse;
using cloud::Repeat;

namespace {

// Sent as x-ms-version, which is itself a signed header. The service picks its signing rules and
// answer formats by this value, so a change here must be checked against shared_key_string_to_sign
// and the XML parsing in list.
constexpr const char* kVersion = "2021-08-06";

// Several spellings map to one canonical name, and build looks values up by the canonical name. A
// new spelling needs just an entry here; a new canonical name must also be read in build.
const cloud::OptionNames& key_names() {
  static const cloud::OptionNames k = {
      {"azure_storage_account_name", "account"}, {"account_name", "account"},
      {"azure_storage_account_key", "key"},      {"azure_storage_access_key", "key"},
      {"azure_storage_master_key", "key"},       {"account_key", "key"},
      {"access_key", "key"},                     {"master_key", "key"},
      {"azure_storage_sas_key", "sas"},          {"azure_storage_sas_token", "sas"},
      {"sas_key", "sas"},                        {"sas_token", "sas"},
      {"azure_storage_token", "bearer"},         {"bearer_token", "bearer"},
      {"token", "bearer"},                       {"azure_storage_use_emulator", "use_emulator"},
      {"use_emulator", "use_emulator"},          {"azure_storage_endpoint", "endpoint"},
      {"azure_endpoint", "endpoint"},            {"endpoint", "endpoint"},
      {"azure_container_name", "container"},     {"container_name", "container"},
      {"azure_skip_signature", "skip_signature"}, {"skip_signature", "skip_signature"},
  };
  return k;
}

// The zone is literal text in the format, which holds because gmtime_r yields UTC.
std::string rfc1123_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

using utils::ascii_lower;

}  // namespace

Result<void, std::string> AzureConfig::set(std::string_view name, std::string value) {
  return cloud::set_option(values_, key_names(), "azure_", "MicrosoftAzure", name, std::move(value));
}

// Resolves the collected options into a store, or returns a message for a missing account, a
// malformed key or flag, or a plain http endpoint that was not allowed. It works on a copy of the
// HTTP settings, so the config itself stays unchanged.
Result<std::shared_ptr<AzureObjectStore>, std::string> AzureConfig::build() const {
  auto get = [&](std::string_view k) { return cloud::option(values_, k); };
  auto flag = [&](std::string_view k, bool dflt) { return cloud::bool_option(values_, k, dflt); };
  AzureObjectStore::Resolved r;
  cloud::HttpSettings h = http;
  // The option, when set, wins over the container member.
  r.container = get("container").value_or(container);
  KORVEL_TRY_ASSIGN(bool emulator, flag("use_emulator", false));
  r.account = get("account").value_or(emulator ? "devstoreaccount1" : "");
  if (r.account.empty()) return unexpected(std::string("missing account name"));
  // An explicit endpoint also wins over the emulator default, and then allow_http is not switched
  // on here.
  if (auto e = get("endpoint")) {
    r.endpoint = *e;
  } else if (emulator) {
    // The emulator's host is fixed, so the account goes into the path; on the public service it is
    // part of the host name.
    r.endpoint = "http://127.0.0.1:10000/" + r.account;
    // Without this the scheme check below would reject the emulator's own endpoint.
    h.allow_http = true;
  } else {
    r.endpoint = fmt::format("https://{}.blob.core.windows.net", r.account);
  }
  while (r.endpoint.ends_with('/')) r.endpoint.pop_back();
  if (auto k = get("key")) {
    auto decoded = c::base64_decode(*k);
    if (!decoded) return unexpected(std::string("the account key is not base64"));
    r.account_key = *decoded;
  }
  if (auto s = get("sas")) {
    std::string_view v = *s;
    if (v.starts_with('?')) v.remove_prefix(1);
    r.sas = std::string(v);
  }
  r.bearer = get("bearer").value_or("");
  KORVEL_TRY_ASSIGN(r.skip_signature, flag("skip_signature", false));
  KORVEL_TRY(cloud::apply_http_options(values_, h));
  // Checked after apply_http_options, which works on the same settings.
  if (r.endpoint.starts_with("http://") && !h.allow_http) {
    return unexpected(std::string("the endpoint uses plain http but allow_http is not set"));
  }
  return std::make_shared<AzureObjectStore>(std::move(r), std::move(h), retry);
}

// Builds twelve newline-ended fields, then the sorted x-ms- headers, then the resource. The
// service computes the same text from what it receives, so any difference in order, case or an
// empty field fails authentication. For account "acct", path "/c/b" and query comp=block,
// blockid=QQ== the resource is "/acct/c/b", then "blockid:QQ==", then "comp:block", each on its
// own line.
std::string shared_key_string_to_sign(std::string_view method, std::string_view account, std::string_view path,
                                      const std::vector<std::pair<std::string, std::string>>& query,
                                      const Headers& headers, uint64_t content_length) {
  // Looks a header up by its lower-case name. An absent one gives an empty string, which keeps its
  // line in the result so the later fields stay in position.
  auto h = [&](std::string_view name) -> std::string {
    for (const auto& [k, v] : headers) {
      if (ascii_lower(k) == name) return v;
    }
    return {};
  };
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [k, v] : headers) {
    std::string l = ascii_lower(k);
    if (l.starts_with("x-ms-")) ms.emplace_back(l, v);
  }
  std::sort(ms.begin(), ms.end());
  std::string canon_headers;
  for (const auto& [k, v] : ms) canon_headers += fmt::format("{}:{}\n", k, v);
  // The map orders parameters by lower-cased name. A name given more than once becomes one line
  // with sorted values: a=2 and a=1 give "a:1,2".
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : query) params[ascii_lower(k)].push_back(v);
  std::string resource = fmt::format("/{}{}", account, path);
  for (auto& [k, vs] : params) {
    std::sort(vs.begin(), vs.end());
    std::string joined;
    for (const auto& v : vs) joined += (joined.empty() ? "" : ",") + v;
    resource += fmt::format("\n{}:{}", k, joined);
  }
  // A zero content length is signed as an empty field, not as "0". The date field is normally
  // empty too, because authorize sends x-ms-date, which is signed among the x-ms- headers. Those
  // lines already end in a newline, so the resource follows with no separator.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}{}", method, h("content-encoding"),
                     h("content-language"), content_length ? std::to_string(content_length) : std::string(),
                     h("content-md5"), h("content-type"), h("date"), h("if-modified-since"), h("if-match"),
                     h("if-none-match"), h("if-unmodified-since"), h("range"), canon_headers, resource);
}

// Registers the secrets with the redactor. It reads cfg_, since cfg has already been moved from.
// The key is added in base64, the form in which it is configured.
AzureObjectStore::AzureObjectStore(Resolved cfg, cloud::HttpSettings http, cloud::ClientRetry retry)
    : HttpObjectStore(std::move(http), std::move(retry)), cfg_(std::move(cfg)) {
  redactor_.add(c::base64(cfg_.account_key));
  redactor_.add(cfg_.sas);
  redactor_.add(cfg_.bearer);
  // The signature of a SAS alone is also a secret, in raw and encoded form.
  for (std::string_view q = cfg_.sas; !q.empty();) {
    // For "sv=1&sig=ab%2Bc" the loop skips the first part and registers both "ab%2Bc" and "ab+c".
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (part.starts_with("sig=")) {
      redactor_.add(std::string(part.substr(4)));
      if (auto d = c::uri_decode(part.substr(4))) redactor_.add(*d);
    }
    // The exit must come before the next line: npos + 1 wraps to 0, so the view would never
    // shrink.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
}

// The credentials field tells just whether signing is skipped; it reads "<redacted>" even when no
// credential was configured.
std::string AzureObjectStore::debug_string() const {
  return fmt::format("MicrosoftAzure {{ account: {:?}, container: {:?}, endpoint: {:?}, credentials: {} }}",
                     cfg_.account, cfg_.container, cfg_.endpoint, cfg_.skip_signature ? "None" : "<redacted>");
}

// An empty location addresses the container itself, as list needs. The repeat argument tells
// execute whether the request may be sent again.
Result<HttpResponse, ClientError> AzureObjectStore::blob_request(std::string method, std::string_view location,
                                                                 std::vector<std::pair<std::string, std::string>> query,
                                                                 Headers headers, Bytes body, Repeat repeat) {
  std::string path = "/" + c::uri_encode(cfg_.container, false);
  if (!location.empty()) path += "/" + c::uri_encode(location, true);
  HttpRequest req{method, cfg_.endpoint + path + cloud::encode_query(query), std::move(headers), std::move(body), ""};
  // The display text leaves the query out, so no parameter value appears in it.
  req.display = fmt::format("{} {}", method, path);
  return execute(std::move(req), repeat);
}

// The first match decides: skipped signing, SAS, bearer token, account key. With none of them the
// request fails as Unauthenticated.
Result<void, ClientError> AzureObjectStore::authorize(HttpRequest& req) {
  // Both headers must be in place before signing, because the string to sign covers every x-ms-
  // header.
  req.headers.emplace_back("x-ms-date", rfc1123_now());
  req.headers.emplace_back("x-ms-version", kVersion);
  if (cfg_.skip_signature) return {};
  if (!cfg_.sas.empty()) {
    // A URL that already has a query, such as "?comp=list", gets the SAS after "&"; a bare one
    // gets it after "?".
    req.url += (req.url.find('?') == std::string::npos ? "?" : "&") + cfg_.sas;
    return {};
  }
  if (!cfg_.bearer.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + cfg_.bearer);
    return {};
  }
  if (cfg_.account_key.empty()) {
    return unexpected(ClientError{ClientError::Kind::Unauthenticated, "no Azure credentials configured"});
  }
  // The URL path below the service endpoint, and the decoded query.
  const cloud::UrlParts url = cloud::split_url(req.url);
  // Methods without a body sign length 0, which becomes the empty field.
  const bool has_body = req.method == "PUT" || req.method == "POST";
  const std::string to_sign = shared_key_string_to_sign(req.method, cfg_.account, url.path, url.query, req.headers,
                                                        has_body ? req.body.size() : 0);
  const std::string sig = c::base64(c::hmac_sha256(cfg_.account_key, to_sign));
  req.headers.emplace_back("Authorization", fmt::format("SharedKey {}:{}", cfg_.account, sig));
  return {};
}

// Gives "Code: Message" from the XML error body, or the x-ms-error-code header when there is no
// such body, as in answers to HEAD.
std::string AzureObjectStore::error_detail(const HttpResponse& resp) const {
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size()) && doc.child("Error")) {
    std::string msg = doc.child("Error").child_value("Message");
    // Azure puts the request id and time on further lines of the message; the first line alone
    // describes the error.
    if (auto nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
    return fmt::format("{}: {}", doc.child("Error").child_value("Code"), msg);
  }
  return resp.header("x-ms-error-code").value_or("");
}

// The request is passed along because 409 alone does not tell a lost create from other conflicts.
// Every other status is left to the base class.
ClientError::Kind AzureObjectStore::classify(const HttpRequest& req, const HttpResponse& resp) const {
  if (resp.status == 409) {
    // An existing blob under If-None-Match: * answers 409: a lost create-only race.
    return cloud::conflict_kind(req);
  }
  return HttpObjectStore::classify(req, resp);
}

Result<ObjectMeta, ClientError> AzureObjectStore::head(std::string_view location) {
  KORVEL_TRY_ASSIGN(HttpResponse r, blob_request("HEAD", location, {}, {}, Bytes(), Repeat::Safe));
  return cloud::meta_of_headers(r, cloud::parse_u64(r.header("content-length").value_or("0")));
}

// Shared by the whole, ranged and conditional reads, which differ just in their headers.
Result<GetResult, ClientError> AzureObjectStore::read(std::string_view location, Headers headers) {
  KORVEL_TRY_ASSIGN(HttpResponse r, blob_request("GET", location, {}, std::move(headers), Bytes(), Repeat::Safe));
  // The content length of a ranged answer counts the range, not the blob, so it is handed on
  // separately and meta starts with size 0. Both are taken before r is moved.
  const uint64_t whole = cloud::parse_u64(r.header("content-length").value_or(""), r.body.size());
  ObjectMeta meta = cloud::meta_of_headers(r, 0);
  return cloud::get_result_of(location, std::move(r), std::move(meta), whole);
}

Result<GetResult, ClientError> AzureObjectStore::get(std::string_view location) { return read(location, {}); }

// Turns the half-open range into the inclusive one HTTP uses: 0..10 becomes "bytes=0-9". An empty
// range has no such form, and end - 1 would wrap at 0, hence the check.
Result<GetResult, ClientError> AzureObjectStore::get_range(std::string_view location, uint64_t start, uint64_t end) {
  if (end <= start) return unexpected(ClientError::generic(fmt::format("invalid range {}..{}", start, end)));
  return read(location, {{"x-ms-range", fmt::format("bytes={}-{}", start, end - 1)}});
}

Result<GetResult, ClientError> AzureObjectStore::get_suffix(std::string_view location, uint64_t n) {
  // The service has no suffix ranges: the size first, then the range.
  KORVEL_TRY_ASSIGN(ObjectMeta m, head(location));
  // With a size of 100, n = 30 reads 70..100 and n = 500 reads 0..100.
  const uint64_t take = std::min(n, m.size);
  // An empty blob or n = 0 must stop here, since get_range rejects empty ranges.
  if (take == 0) return GetResult{Bytes(), m, {m.size, m.size}};
  return get_range(location, m.size - take, m.size);
}

Result<std::optional<GetResult>, ClientError> AzureObjectStore::get_if_none_match(std::string_view location,
                                                                                  std::string_view etag) {
  auto r = read(location, {{"If-None-Match", std::string(etag)}});
  if (!r) {
    // An unchanged blob is a normal outcome here, so it becomes an empty optional rather than an
    // error.
    if (r.error().kind == ClientError::Kind::NotModified) return std::optional<GetResult>{};
    return unexpected(r.error());
  }
  return std::optional<GetResult>{std::move(*r)};
}

// Adds the headers each whole-blob write needs to the caller's conditions; Azure requires the blob
// type when a blob is created.
Result<PutResult, ClientError> AzureObjectStore::put_with(std::string_view location, Bytes body, Headers conditions,
                                                          Repeat repeat) {
  conditions.emplace_back("Content-Type", "application/octet-stream");
  conditions.emplace_back("x-ms-blob-type", "BlockBlob");
  KORVEL_TRY_ASSIGN(HttpResponse r, blob_request("PUT", location, {}, std::move(conditions), std::move(body), repeat));
  return PutResult{r.header("etag")};
}

// A create is marked unsafe to repeat: if the first answer was lost, a second try could meet its
// own blob and report a conflict. Overwriting again with the same bytes ends in the same content.
Result<PutResult, ClientError> AzureObjectStore::put(std::string_view location, Bytes body, PutMode mode) {
  if (mode == PutMode::Create) return put_with(location, std::move(body), {{"If-None-Match", "*"}}, Repeat::Unsafe);
  return put_with(location, std::move(body), {}, Repeat::Safe);
}

// Also unsafe to repeat, because a successful write changes the entity tag and a second try would
// then fail its own condition.
Result<PutResult, ClientError> AzureObjectStore::put_if_match(std::string_view location, Bytes body,
                                                              std::string_view etag) {
  return put_with(location, std::move(body), {{"If-Match", std::string(etag)}}, Repeat::Unsafe);
}

namespace {

// Held by the upload and by each pending part, so a part can still run after the upload object is
// gone.
struct BlockState {
  std::shared_ptr<AzureObjectStore> store;
  std::string location;
  std::string nonce;  // distinguishes this upload's block ids
  std::mutex mu;
  // Set by abort or a successful complete; after that, parts and complete return an error.
  bool finished = false;  // guarded by mu
};

// Block ids: base64 of a fixed-length text, so every id of a blob has the same length.
std::string block_id(const std::string& nonce, int n) { return c::base64(fmt::format("{}-{:08}", nonce, n)); }

// The order of put_part calls fixes the blob's layout, whatever order the parts finish in. next_
// has no lock, so put_part and complete must not be called concurrently on one upload; the
// returned parts may run in parallel.
class BlockUpload final : public MultipartUpload {
 public:
  explicit BlockUpload(std::shared_ptr<BlockState> s) : s_(std::move(s)) {}
  // Uncommitted blocks are discarded by the service; an abandoned upload needs no call.
  PendingPart put_part(Bytes payload) override {
    const int n = next_++;
    auto s = s_;
    // Captures the shared state rather than this. The payload is passed on as a copy, so running
    // the part again sends the same bytes under the same block id.
    return [s, n, payload = std::move(payload)]() -> Result<void, ClientError> {
      {
        // The lock covers the check alone; holding it during the request would make the parts
        // upload one at a time.
        std::lock_guard lk(s->mu);
        if (s->finished) return unexpected(ClientError::generic("multipart upload already finished"));
      }
      auto r = s->store->blob_request("PUT", s->location, {{"comp", "block"}, {"blockid", block_id(s->nonce, n)}},
                                      {{"Content-Type", "application/octet-stream"}}, payload, Repeat::Safe);
      if (!r) return unexpected(r.error());
      return {};
    };
  }
  Result<PutResult, ClientError> complete() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->finished) return unexpected(ClientError::generic("multipart upload already finished"));
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // After three put_part calls next_ is 4 and the list names blocks 1 to 3. Each must have been
    // uploaded by now, or the service rejects the list.
    for (int n = 1; n < next_; ++n) xml += "<Latest>" + block_id(s_->nonce, n) + "</Latest>";
    xml += "</BlockList>";
    KORVEL_TRY_ASSIGN(HttpResponse r, s_->store->blob_request("PUT", s_->location, {{"comp", "blocklist"}},
                                                              {{"Content-Type", "application/xml"}},
                                                              Bytes::copy_of(xml), Repeat::Safe));
    // Reached after a successful commit only, so a failed complete can be called again.
    std::lock_guard lk(s_->mu);
    s_->finished = true;
    return PutResult{r.header("etag")};
  }
  // Sends nothing; it just stops parts that have not started yet.
  Result<void, ClientError> abort() override {
    std::lock_guard lk(s_->mu);
    s_->finished = true;
    return {};
  }

 private:
  std::shared_ptr<BlockState> s_;
  int next_ = 1;
};

}  // namespace

Result<std::unique_ptr<MultipartUpload>, ClientError> AzureObjectStore::put_multipart(std::string_view location) {
  auto s = std::make_shared<BlockState>();
  // Keeps the store alive as long as the upload or one of its parts. The store must be owned by a
  // shared_ptr, as build arranges, or shared_from_this throws.
  s->store = shared_from_this();
  s->location = std::string(location);
  unsigned char rnd[6];
  for (auto& b : rnd) b = static_cast<unsigned char>(std::rand());
  s->nonce = c::hex(std::string(reinterpret_cast<char*>(rnd), sizeof rnd));
  return std::unique_ptr<MultipartUpload>(new BlockUpload(std::move(s)));
}

// A blob that is already gone counts as deleted, which also lets the request be repeated after a
// lost answer.
Result<void, ClientError> AzureObjectStore::delete_object(std::string_view location) {
  return cloud::ignore_not_found(blob_request("DELETE", location, {}, {}, Bytes(), Repeat::Safe));
}

// The service copies the data itself: the PUT has an empty body and names the source by its full,
// encoded URL in a header.
Result<void, ClientError> AzureObjectStore::copy(std::string_view from, std::string_view to) {
  const std::string source =
      cfg_.endpoint + "/" + c::uri_encode(cfg_.container, false) + "/" + c::uri_encode(from, true);
  KORVEL_TRY(blob_request("PUT", to, {}, {{"x-ms-copy-source", source}}, Bytes(), Repeat::Safe));
  return {};
}

// Follows the listing page by page and returns all entries together; an error on a later page
// discards those already collected. No delimiter is sent, so blobs at deeper levels are included.
Result<std::vector<ListEntry>, ClientError> AzureObjectStore::list(std::string_view prefix) {
  std::vector<ListEntry> out;
  std::string marker;
  // The added slash keeps "a/b" from also matching "a/bc".
  const std::string pfx = prefix.empty() ? std::string() : std::string(prefix) + "/";
  while (true) {
    std::vector<std::pair<std::string, std::string>> q{{"restype", "container"}, {"comp", "list"}};
    if (!pfx.empty()) q.emplace_back("prefix", pfx);
    if (!marker.empty()) q.emplace_back("marker", marker);
    KORVEL_TRY_ASSIGN(HttpResponse r, blob_request("GET", "", std::move(q), {}, Bytes(), Repeat::Safe));
    pugi::xml_document doc;
    if (!doc.load_buffer(r.body.data(), r.body.size())) {
      return unexpected(ClientError::generic(fmt::format("listing of {:?}: unreadable answer", prefix)));
    }
    auto root = doc.child("EnumerationResults");
    for (auto blob : root.child("Blobs").children("Blob")) {
      ListEntry e;
      e.location = blob.child_value("Name");
      auto props = blob.child("Properties");
      e.meta.size = cloud::parse_u64(props.child_value("Content-Length"));
      e.meta.last_modified = cloud::parse_time(props.child_value("Last-Modified"));
      // A missing element leaves the etag unset instead of storing an empty string.
      if (props.child("Etag")) e.meta.etag = std::string(props.child_value("Etag"));
      out.push_back(std::move(e));
    }
    // child_value gives an empty string for a missing element, so a last page with or without
    // NextMarker ends the loop.
    marker = root.child_value("NextMarker");
    if (marker.empty()) break;
  }
  return out;
}

}  // namespace korvel::storage::azure
