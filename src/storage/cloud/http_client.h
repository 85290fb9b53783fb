// HttpClient: the one HTTP layer of the S3, GCS and Azure clients, over libcurl.
// Connections are reused through a pool of curl handles (each keeps its own idle
// connections; DNS answers and TLS sessions are shared); TLS verifies peers against the
// system certificates. Every request has a connect time-out and an idle time-out (no
// byte moved for that long), and optionally a whole-request time-out; a time-out is a
// TransportError of kind Timeout, which callers treat as transient.
//
// Secrets: a request's `display` names it in logs and errors (method and path, never
// the query string or a header value); the client logs nothing else about a request.
// The client is shared across threads; send() is a blocking call.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::storage::cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Connection and transport settings of one client.
struct HttpSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds idle_timeout{30000};           // no progress for this long: time-out
  std::optional<std::chrono::milliseconds> request_timeout;  // the whole request, when set
  std::chrono::milliseconds pool_idle_timeout{90000};      // idle pooled connections closed after
  uint32_t pool_max_idle_per_host = 1024;
  bool allow_http = false;                  // plain http:// endpoints allowed
  bool allow_invalid_certificates = false;  // TLS peer checks off (tests against self-signed)
  bool http1_only = false;
  bool http2_only = false;
  std::string ca_certificate;  // a PEM file of trusted roots used instead of the system's
  std::string proxy_url;
  std::string proxy_ca_certificate;  // a PEM file
  std::string proxy_excludes;        // comma-separated hosts
  std::string user_agent = "korvel";
  // A response body longer than this fails the request (0: no limit), so a peer cannot
  // make the client hold an unbounded reply in memory.
  uint64_t max_response_bytes = 0;
};

struct HttpRequest {
  std::string method;   // "GET", "HEAD", "PUT", "POST", "DELETE"
  std::string url;      // full URL, query included
  Headers headers;      // sent as given (names as given)
  Bytes body;           // sent for PUT and POST (may be empty)
  std::string display;  // "METHOD /path" for logs and errors: no query, no secret
  // Sent on a new connection: curl re-sends a request silently when a reused connection
  // turns out dead, which a conditional write must never be.
  bool fresh_connection = false;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names in lower case, in arrival order
  Bytes body;
  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct TransportError {
  enum class Kind {
    Timeout,        // connect, idle or request time-out
    Connect,        // nothing was sent: resolution or connection refused
    Interrupted,    // the connection broke mid-request (sent or received partly)
    Other,          // anything else (TLS, protocol, local failure)
  };
  Kind kind = Kind::Other;
  std::string message;  // the request's display text and curl's description
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response.
  Result<HttpResponse, TransportError> send(const HttpRequest& req);

  const HttpSettings& settings() const { return settings_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);

  HttpSettings settings_;
  void* share_ = nullptr;  // CURLSH*: DNS cache and TLS sessions
  std::mutex share_mu_[8];  // one lock per curl_lock_data kind used
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by pool_mu_

  friend struct HttpShareLock;
};

// Parses a duration option value: a number with a unit ("500ms", "5s", "2m", "1h"; a
// bare number is seconds). None for anything else.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);
// "true"/"false" (also "1"/"0", "yes"/"no", any letter case); none for anything else.
std::optional<bool> parse_bool(std::string_view text);

}  // namespace korvel::storage::cloud
