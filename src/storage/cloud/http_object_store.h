// HttpObjectStore: what the S3, GCS and Azure clients share on top of HttpClient: the
// client's own retry of one request (separate from the provider's re-issue rule), the
// classification of HTTP answers into ClientError kinds, and the scrubbing of secrets
// from every error text. CloudObjectStore adds the conditional reads and writes the
// cloud providers need beyond the ObjectStore interface.
//
// Classification: 304 NotModified, 401 Unauthenticated, 403 PermissionDenied, 404
// NotFound, 409 AlreadyExists, 412 Precondition; 408, 429, 5xx and transport failures
// Generic (transient); any other 4xx is a refusal of the request itself that a repeat
// cannot cure, reported as NotSupported (permanent).
//
// Client retry: a failed request (transport failure, time-out, HTTP 408, 429 or 5xx) is
// sent again after 100 ms, 200 ms, ... (capped), at most `max_retries` times and never
// after `retry_timeout` has passed since the first try. A request that is not safe to
// repeat (a conditional write) is sent again only when the failure proves it was not
// applied: the connection could not be made, or the store answered 429 or 503.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/cloud/http_client.h"
#include "storage/object_store.h"

namespace korvel::storage::cloud {

struct ClientRetry {
  uint32_t max_retries = 20;
  std::chrono::milliseconds init_backoff{100};
  uint32_t backoff_base = 2;
  std::chrono::milliseconds max_backoff{15000};
  std::chrono::milliseconds retry_timeout{300000};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: a real sleep
};

// Replaces every registered secret in a text by "<redacted>". Secrets shorter than 4
// characters are not registered (they would blot out ordinary words).
class Redactor {
 public:
  void add(std::string secret);
  std::string scrub(std::string text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;  // guarded by mu_
};

// Parses a location by the object-path rules shared by the cloud clients: one leading
// and one trailing '/' are ignored; an empty segment, a "." or ".." segment or a
// control character is refused (InvalidPath). The empty text is the root.
Result<std::string, ClientError> parse_object_path(std::string_view text);

enum class Repeat {
  Safe,    // idempotent: any transient failure is retried
  Unsafe,  // a conditional write: retried only when provably not applied
};

class CloudObjectStore : public ObjectStore {
 public:
  // None when the object's current etag equals `etag`; otherwise the whole object.
  virtual Result<std::optional<GetResult>, ClientError> get_if_none_match(std::string_view location,
                                                                          std::string_view etag) = 0;
  // The last min(n, size) bytes; meta.size is the object's total size.
  virtual Result<GetResult, ClientError> get_suffix(std::string_view location, uint64_t n) = 0;
  // Replaces the object only while its etag equals `etag` (Precondition otherwise).
  virtual Result<PutResult, ClientError> put_if_match(std::string_view location, Bytes body,
                                                      std::string_view etag) = 0;
};

class HttpObjectStore : public CloudObjectStore {
 public:
  HttpObjectStore(HttpSettings http, ClientRetry retry);

 protected:
  // Signs or otherwise authorises a request just before each try.
  virtual Result<void, ClientError> authorize(HttpRequest& req) = 0;
  // The service's error code and message from an error response body ("" when none).
  virtual std::string error_detail(const HttpResponse& resp) const = 0;
  // The kind of an HTTP error answer (status >= 300, 304 included).
  virtual ClientError::Kind classify(const HttpRequest& req, const HttpResponse& resp) const;

  // Sends the request with the client retry; any answer below 300 is returned, every
  // other answer becomes a ClientError.
  Result<HttpResponse, ClientError> execute(HttpRequest req, Repeat repeat = Repeat::Safe);
  // The ClientError of an error answer.
  ClientError error_of(const HttpRequest& req, const HttpResponse& resp) const;
  ClientError scrubbed(ClientError e) const;

  std::shared_ptr<HttpClient> http_;
  ClientRetry retry_;
  Redactor redactor_;
};

// A decimal number filling all of `text`; `dflt` for anything else.
uint64_t parse_u64(std::string_view text, uint64_t dflt = 0);

// "?k=v&..." with names and values percent-encoded; "" for no parameters.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query);

// What request signing needs of a URL: the host, the path as sent ("/" when none)
// and the decoded query parameters in their order.
struct UrlParts {
  std::string host;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};
UrlParts split_url(std::string_view url);

// The meta of an object from an answer's Last-Modified and ETag headers.
ObjectMeta meta_of_headers(const HttpResponse& resp, uint64_t size);

// The GetResult of a GET answer: a 206 covers the range of its Content-Range and
// takes the object's size from it; any other answer is the whole object of
// `whole_size` bytes. `meta` supplies the etag and the modification time.
Result<GetResult, ClientError> get_result_of(std::string_view location, HttpResponse resp, ObjectMeta meta,
                                             uint64_t whole_size);

// Cuts [start, end) out of a result holding the whole object (a store that ignored
// the Range header).
void cut_range(GetResult& g, uint64_t start, uint64_t end);
// Keeps the last `n` bytes of a result holding the whole object.
void keep_suffix(GetResult& g, uint64_t n);

// A suffix read that failed with NotSupported (416: a suffix of an empty object cannot
// be satisfied) is the empty object when the object is empty; `suffix` otherwise.
Result<GetResult, ClientError> suffix_or_empty(Result<GetResult, ClientError> suffix, ObjectStore& store,
                                               std::string_view location);

// The kind of a 409 answer from a store that reports a lost conditional write with
// 409: AlreadyExists under If-None-Match or If-Match, Generic otherwise.
ClientError::Kind conflict_kind(const HttpRequest& req);

// Deleting an object that is not there succeeds.
Result<void, ClientError> ignore_not_found(const Result<HttpResponse, ClientError>& r);

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" (RFC 3339 in UTC, also with an offset) or an RFC 1123
// date ("Sun, 06 Nov 1994 08:49:37 GMT"); the epoch for anything else.
std::chrono::system_clock::time_point parse_time(std::string_view text);

// Parses "bytes a-b/total" of a Content-Range header.
struct ContentRange {
  uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

}  // namespace korvel::storage::cloud
