/*
 * Performs blocking HTTP exchanges over pooled libcurl handles and parses duration and boolean
 * option texts. send() takes a handle from the idle pool or creates one, sets every option afresh,
 * and lets the two callbacks fill the response while curl runs. Any HTTP status counts as a
 * successful exchange; only curl failures become a TransportError. A handle goes back to the pool
 * after success and is destroyed after a failure. The handles share DNS answers and TLS sessions
 * through one curl share object, guarded by the client's mutex array, so that object must outlive
 * them.
 */
#include "storage/cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "utils/log.h"
#include "utils/ascii.h"

namespace korvel::storage::cloud {

namespace {

constexpr std::string_view kLogTarget = "korvel::storage::http";

// The static local makes concurrent first callers wait until curl's global set-up has run exactly
// once, before a handle is created.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

using utils::ascii_lower;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The state curl hands back to both callbacks. It points at locals of send(), so it is valid only
// while that call runs.
struct Exchange {
  HttpResponse* resp;
  std::vector<uint8_t>* body;
  uint64_t max_body = 0;  // 0: no limit
  bool over_limit = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // Compares the chunk with the room left instead of adding sizes, which could overflow. With a
  // limit of 100 and 90 bytes held, the room is 10, so a chunk of 11 is refused and one of 10 is
  // accepted. The limit covers bytes actually received, whatever Content-Length announced.
  if (ex->max_body && size * n > ex->max_body - std::min<uint64_t>(ex->max_body, ex->body->size())) {
    ex->over_limit = true;
    return 0;  // curl stops the transfer with a write error
  }
  ex->body->insert(ex->body->end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue or a redirect): forget earlier headers.
    ex->resp->headers.clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, are skipped; returning
  // the full size tells curl to carry on.
  if (colon == std::string_view::npos) return size * n;
  std::string name = ascii_lower(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (name == "content-length") {
    uint64_t len = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), len);
    // The announced length is only a hint to avoid regrowing the buffer. It is ignored when it
    // does not parse, is 4 GiB or more, or exceeds the limit.
    if (ec == std::errc() && len < (uint64_t(1) << 32) && (!ex->max_body || len <= ex->max_body))
      ex->body->reserve(len);
  }
  ex->resp->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // curl passes the kind of shared data, which picks the mutex, so DNS and TLS session access do
  // not block each other.
  static_cast<std::mutex*>(user)[int(data) % 8].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<std::mutex*>(user)[int(data) % 8].unlock(); }

}  // namespace

// Stored names are already lower case and the comparison is exact, so a name passed with capitals
// finds nothing.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return v;
  }
  return std::nullopt;
}

// Owns one curl handle. The pointer is null when creation failed or after send() has cleaned up a
// failed handle.
struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
  global_init();
  CURLSH* sh = curl_share_init();
  // Without a share object the client still works; send() then skips the option and handles share
  // nothing.
  if (sh) {
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, static_cast<void*>(share_mu_));
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  share_ = sh;
}

HttpClient::~HttpClient() {
  // curl refuses to clean up a share that a handle still uses.
  idle_.clear();  // handles first: they refer to the share
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

// Takes the most recently returned handle, whose connections are the likeliest to be still open. A
// new handle is created outside the lock, and its curl pointer may be null, which send() checks.
std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  {
    std::lock_guard lk(pool_mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  return h;
}

void HttpClient::release(std::unique_ptr<Handle> h) {
  std::lock_guard lk(pool_mu_);
  // Keeps at least one idle handle even when the setting is 0. A handle over the bound is
  // destroyed along with its connections.
  if (idle_.size() < std::max<uint32_t>(1, settings_.pool_max_idle_per_host)) idle_.push_back(std::move(h));
}

Result<HttpResponse, TransportError> HttpClient::send(const HttpRequest& req) {
  using Kind = TransportError::Kind;
  auto h = acquire();
  if (!h || !h->curl) return unexpected(TransportError{Kind::Other, req.display + ": cannot create an HTTP handle"});
  CURL* c = h->curl;
  // Clears the options of the previous request, such as HEAD's no-body mode or a custom method,
  // but keeps the handle's live connections.
  curl_easy_reset(c);
  if (share_) curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(share_));

  HttpResponse resp;
  std::vector<uint8_t> body;
  Exchange ex{&resp, &body, settings_.max_response_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for time-outs, which is unsuitable in a multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  // Redirects are not followed; a 3xx answer reaches the caller like any other status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, settings_.allow_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(settings_.connect_timeout.count()));
  // Idle time-out: fewer than 1 byte per second over the whole idle window.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl counts whole seconds here, so the window is rounded up: 1500 ms becomes 2. The minimum of
  // 1 matters because 0 would switch the check off.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, long((settings_.idle_timeout.count() + 999) / 1000)));
  if (settings_.request_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(settings_.request_timeout->count()));
  // Rounded down to seconds, with a minimum of 1, since 0 would remove the age limit on reused
  // connections.
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, std::max<long>(1, long(settings_.pool_idle_timeout.count() / 1000)));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.fresh_connection) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  if (settings_.allow_invalid_certificates) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!settings_.ca_certificate.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_certificate.c_str());
  if (settings_.http1_only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // When both version flags are set, this later call wins.
  if (settings_.http2_only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  if (!settings_.proxy_url.empty()) curl_easy_setopt(c, CURLOPT_PROXY, settings_.proxy_url.c_str());
  if (!settings_.proxy_ca_certificate.empty()) curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, settings_.proxy_ca_certificate.c_str());
  if (!settings_.proxy_excludes.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, settings_.proxy_excludes.c_str());
  if (!settings_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());

  struct curl_slist* hdrs = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (ascii_lower(k) == "content-type") has_content_type = true;
    // curl copies the text into the list, so the temporary string may go away at once.
    hdrs = curl_slist_append(hdrs, fmt::format("{}: {}", k, v).c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type slipped in by curl.
  hdrs = curl_slist_append(hdrs, "Expect:");
  if (!has_content_type) hdrs = curl_slist_append(hdrs, "Content-Type:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  // No-body mode makes curl stop after the headers instead of waiting for the bytes that
  // Content-Length announces.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "PUT" || req.method == "POST") {
    // The explicit size lets the body contain zero bytes. curl does not copy the body, so req must
    // stay alive during the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    // An empty body passes "" because a null pointer would make curl fetch the data from a read
    // callback.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.empty() ? "" : reinterpret_cast<const char*>(req.body.data()));
    // Setting the post fields selects POST; this replaces the verb so that PUT is sent with the
    // same body handling.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    // Other methods, DELETE among them, go out without req.body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const auto t0 = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  // curl keeps only a pointer to the header list, so it can be freed no earlier than this.
  curl_slist_free_all(hdrs);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();

  if (rc != CURLE_OK) {
    Kind kind = Kind::Other;
    switch (rc) {
      // A connect time-out also arrives under this code, so it is reported as Timeout and not as
      // Connect.
      case CURLE_OPERATION_TIMEDOUT: kind = Kind::Timeout; break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT: kind = Kind::Connect; break;
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE: kind = Kind::Interrupted; break;
      default: break;
    }
    // The error buffer starts empty and curl may leave it so; the generic text for the code then
    // stands in.
    std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
    // Stopping in on_body surfaces as a generic write error, so the real cause replaces curl's
    // text. The kind stays Other.
    if (ex.over_limit) what = fmt::format("response body larger than {} bytes", settings_.max_response_bytes);
    // A broken connection must not be reused.
    curl_easy_cleanup(c);
    // Cleared so that ~Handle does not clean up the same handle twice. As release() is not called
    // on this path, the handle never returns to the pool.
    h->curl = nullptr;
    log::debug(kLogTarget, "request failed", {{"request", req.display}, {"ms", std::to_string(ms)}, {"error", what}});
    return unexpected(TransportError{kind, fmt::format("{}: {}", req.display, what)});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = Bytes::from_vector(std::move(body));
  log::debug(kLogTarget, "request",
             {{"request", req.display}, {"status", std::to_string(resp.status)}, {"ms", std::to_string(ms)},
              {"bytes", std::to_string(resp.body.size())}});
  release(std::move(h));
  return resp;
}

// Splits the text into a leading number and a unit, with spaces allowed between them: "1.5s" gives
// 1500 ms and "2 m" gives 120000 ms. A sign is not accepted, so "-5s" yields none.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  double v = 0;
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + i, v);
  // The number must use up every digit and dot found: for "1.2.3s" parsing stops after "1.2", so
  // the result is none.
  if (ec != std::errc() || p != text.data() + i) return std::nullopt;
  std::string unit = ascii_lower(trim(text.substr(i)));
  double ms;
  if (unit.empty() || unit == "s" || unit == "sec" || unit == "secs" || unit == "second" || unit == "seconds") {
    ms = v * 1000;
  } else if (unit == "ms" || unit == "msec" || unit == "millis") {
    ms = v;
  } else if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") {
    ms = v * 60000;
  } else if (unit == "h" || unit == "hr" || unit == "hour" || unit == "hours") {
    ms = v * 3600000;
  } else {
    return std::nullopt;
  }
  // Bounding the value first keeps the conversion to int64_t in range. Fractions of a millisecond
  // are then cut off, so "0.5ms" becomes 0.
  if (ms > 1e12) return std::nullopt;
  return std::chrono::milliseconds(int64_t(ms));
}

// Empty text yields none and not false, so a caller can tell an unusable value from a disabled
// option.
std::optional<bool> parse_bool(std::string_view text) {
  const std::string t = ascii_lower(trim(text));
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  return std::nullopt;
}

}  // namespace korvel::storage::cloud
