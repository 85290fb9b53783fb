/*
 * Sends requests to a cloud store, repeats them after transient failures, and turns the answers
 * into results or errors. A provider subclass supplies authorize and error_detail and may override
 * classify; execute takes a new copy of the request for each try, authorizes and sends it, then
 * decides from the failure whether to wait and repeat. Error texts leave execute only after
 * passing the redactor, so a secret has to be registered before a failure can mention it. The free
 * functions convert between HTTP text and values; ranges in a GetResult are half-open, whereas
 * Content-Range names its last byte.
 */
#include "storage/cloud/http_object_store.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "storage/cloud/crypto.h"

namespace korvel::storage::cloud {

void Redactor::add(std::string secret) {
  // The length test also keeps out the empty string, which scrub would find at every position, so
  // that its loop would never end.
  if (secret.size() < 4) return;
  std::lock_guard lk(mu_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.push_back(std::move(secret));
}

std::string Redactor::scrub(std::string text) const {
  // Held for the whole scan, because add may reallocate the vector while another thread's error is
  // being scrubbed.
  std::lock_guard lk(mu_);
  for (const auto& s : secrets_) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "<redacted>");
    }
  }
  return text;
}

// The result has neither a leading nor a trailing slash: "/a/b/" gives "a/b" and "/" gives "".
// Only one slash is dropped at each end, so "a//" becomes "a/" and fails on its empty last
// segment.
Result<std::string, ClientError> parse_object_path(std::string_view text) {
  std::string_view t = text;
  if (t.starts_with('/')) t.remove_prefix(1);
  if (t.ends_with('/')) t.remove_suffix(1);
  if (t.empty()) return std::string();
  size_t start = 0;
  while (true) {
    const size_t slash = t.find('/', start);
    const std::string_view seg = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) {
      return unexpected(ClientError::invalid_path(fmt::format("Path \"{}\" contained empty path segment", text)));
    }
    if (seg == "." || seg == "..") {
      return unexpected(ClientError::invalid_path(fmt::format("Path \"{}\" contained illegal path segment \"{}\"", text, seg)));
    }
    // The unsigned type matters: with a signed char the bytes of UTF-8 text from 0x80 up would be
    // negative and be refused as control characters.
    for (unsigned char c : seg) {
      if (c < 0x20 || c == 0x7f) {
        return unexpected(ClientError::invalid_path(fmt::format("Path \"{}\" contained a control character", text)));
      }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(t);
}

HttpObjectStore::HttpObjectStore(HttpSettings http, ClientRetry retry)
    : http_(std::make_shared<HttpClient>(std::move(http))), retry_(std::move(retry)) {}

// The kind steers execute as well as the caller: anything but Generic ends the retry loop at once.
// The request is not used here but is passed for overrides whose answer depends on it, as
// conflict_kind does.
ClientError::Kind HttpObjectStore::classify(const HttpRequest&, const HttpResponse& resp) const {
  switch (resp.status) {
    case 304: return ClientError::Kind::NotModified;
    case 401: return ClientError::Kind::Unauthenticated;
    case 403: return ClientError::Kind::PermissionDenied;
    case 404: return ClientError::Kind::NotFound;
    case 409: return ClientError::Kind::AlreadyExists;
    case 412: return ClientError::Kind::Precondition;
    // These two must be caught before the 4xx test below, or they would become NotSupported and
    // execute would never repeat them.
    case 408:
    case 429: return ClientError::Kind::Generic;
    default:
      // Any other refusal of the request itself (400, 405, 416, ...) cannot succeed
      // when repeated: it is permanent, not transient.
      if (resp.status >= 400 && resp.status < 500) return ClientError::Kind::NotSupported;
      return ClientError::Kind::Generic;
  }
}

ClientError HttpObjectStore::scrubbed(ClientError e) const {
  e.message = redactor_.scrub(std::move(e.message));
  return e;
}

// Calls the virtual classify and error_detail, so a provider's own mapping and error format apply.
// The detail is text taken from the answer, hence the scrubbing of the whole message.
ClientError HttpObjectStore::error_of(const HttpRequest& req, const HttpResponse& resp) const {
  std::string detail = error_detail(resp);
  std::string msg = detail.empty() ? fmt::format("{}: HTTP status {}", req.display, resp.status)
                                   : fmt::format("{}: HTTP status {}: {}", req.display, resp.status, detail);
  return scrubbed(ClientError{classify(req, resp), std::move(msg)});
}

// With the default settings the waits are 100, 200, 400 and so on up to 12800 ms, then 15000 ms,
// and max_retries of 20 allows 21 sends in all. Both limits are tested before the wait, so a pause
// that would run past retry_timeout is not begun.
Result<HttpResponse, ClientError> HttpObjectStore::execute(HttpRequest req, Repeat repeat) {
  const auto first = std::chrono::steady_clock::now();
  std::chrono::milliseconds backoff = retry_.init_backoff;
  for (uint32_t tries = 0;; ++tries) {
    HttpRequest attempt = req;  // signing adds headers and may change the URL
    attempt.fresh_connection = repeat == Repeat::Unsafe;
    // A failure to authorize ends the call without a retry, whatever its kind.
    if (auto a = authorize(attempt); !a) return unexpected(scrubbed(a.error()));
    auto r = http_->send(attempt);
    bool retryable = false;
    ClientError err;
    if (!r) {
      const auto k = r.error().kind;
      // An unsafe request is repeated here only if no connection was made. After a time-out the
      // store may already have applied it, and a second try could then fail on its own first
      // write.
      retryable = repeat == Repeat::Safe || k == TransportError::Kind::Connect;
      const char* what = k == TransportError::Kind::Timeout ? "request timed out" : "request failed";
      err = ClientError::generic(fmt::format("{}: {}", what, r.error().message));
    } else if (r->status < 300) {
      return std::move(*r);
    } else {
      const long s = r->status;
      retryable = repeat == Repeat::Safe ? (s == 408 || s == 429 || s >= 500) : (s == 429 || s == 503);
      err = error_of(attempt, *r);
      // Permanent kinds return before the retry test. A Generic kind alone does not cause a
      // repeat: the status must also be in the list above, so a 301 or a 409 that a provider maps
      // to Generic is sent once.
      if (err.kind != ClientError::Kind::Generic) return unexpected(std::move(err));
    }
    // Needed for the transport branch, whose message has not been scrubbed yet; error_of has
    // already done so for HTTP answers.
    err = scrubbed(std::move(err));
    const auto elapsed = std::chrono::steady_clock::now() - first;
    if (!retryable || tries >= retry_.max_retries || elapsed + backoff > retry_.retry_timeout) {
      if (tries > 0) err.message = fmt::format("{} (after {} retries)", err.message, tries);
      return unexpected(std::move(err));
    }
    if (retry_.sleep) {
      retry_.sleep(backoff);
    } else {
      std::this_thread::sleep_for(backoff);
    }
    // A base of 0 or 1 gives a constant wait, since the factor is at least 1; a factor of 0 would
    // remove the pause altogether.
    backoff = std::min(retry_.max_backoff, backoff * int64_t(std::max<uint32_t>(1, retry_.backoff_base)));
  }
}

namespace {
// Counts from 0, as tm_mon does, and matches the case exactly; -1 marks an unknown name.
int month_of(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == m) return i;
  }
  return -1;
}

// True only if the number fills the whole of `s`, so "" and "12x" fail. On failure `out` may
// already hold the leading digits, so callers must not use it.
template <class T>
bool num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::chrono::system_clock::time_point parse_time(std::string_view t) {
  std::tm tm{};
  int64_t nanos = 0;
  int64_t offset_s = 0;
  // The first 19 characters have fixed places, and the twentieth is the start of a fraction or
  // zone.
  if (t.size() >= 20 && t[4] == '-' && t[7] == '-' && (t[10] == 'T' || t[10] == 't' || t[10] == ' ')) {
    int y, mo, d, h, mi, s;
    if (!num(t.substr(0, 4), y) || !num(t.substr(5, 2), mo) || !num(t.substr(8, 2), d) || !num(t.substr(11, 2), h) ||
        !num(t.substr(14, 2), mi) || !num(t.substr(17, 2), s)) {
      return {};
    }
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    size_t i = 19;
    if (i < t.size() && t[i] == '.') {
      ++i;
      int digits = 0;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        // Digits after the ninth are skipped but still consumed, so that `i` reaches the zone.
        if (digits < 9) {
          nanos = nanos * 10 + (t[i] - '0');
          ++digits;
        }
        ++i;
      }
      // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 with one digit, and
      // eight more steps make it 500000000.
      while (digits < 9) {
        nanos *= 10;
        ++digits;
      }
    }
    // An offset says how far local time is ahead of UTC, so it is subtracted below: "+02:00" gives
    // 7200 and 12:00 becomes 10:00 UTC.
    if (i < t.size() && (t[i] == '+' || t[i] == '-') && t.size() >= i + 6) {
      int oh, om;
      if (num(t.substr(i + 1, 2), oh) && num(t.substr(i + 4, 2), om)) offset_s = (t[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
  } else if (t.size() >= 29 && t[3] == ',') {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    int d, y, h, mi, s;
    const int mo = month_of(t.substr(8, 3));
    if (mo < 0 || !num(t.substr(5, 2), d) || !num(t.substr(12, 4), y) || !num(t.substr(17, 2), h) ||
        !num(t.substr(20, 2), mi) || !num(t.substr(23, 2), s)) {
      return {};
    }
    tm.tm_year = y - 1900;
    tm.tm_mon = mo;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
  } else {
    return {};
  }
  // timegm reads the fields as UTC; mktime would apply the machine's own time zone.
  const time_t secs = timegm(&tm) - offset_s;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange cr;
  if (!num(text.substr(0, dash), cr.first) || !num(text.substr(dash + 1, slash - dash - 1), cr.last) ||
      !num(text.substr(slash + 1), cr.total)) {
    return std::nullopt;
  }
  return cr;
}

// A number too large for 64 bits also yields `dflt`, as does the empty text.
uint64_t parse_u64(std::string_view s, uint64_t dflt) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : dflt;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string qs;
  for (const auto& [k, v] : query) {
    qs += qs.empty() ? "?" : "&";
    qs += crypto::uri_encode(k, false) + "=" + crypto::uri_encode(v, false);
  }
  return qs;
}

UrlParts split_url(std::string_view url) {
  UrlParts out;
  const size_t scheme = url.find("://");
  const size_t path_at = url.find('/', scheme + 3);
  out.host = std::string(url.substr(scheme + 3, (path_at == std::string_view::npos ? url.size() : path_at) - scheme - 3));
  const std::string_view rest = path_at == std::string_view::npos ? std::string_view("/") : url.substr(path_at);
  const size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view qs = rest.substr(q + 1);
    while (!qs.empty()) {
      const size_t amp = qs.find('&');
      std::string_view part = qs.substr(0, amp);
      const size_t eq = part.find('=');
      out.query.emplace_back(crypto::uri_decode(part.substr(0, eq)).value_or(""),
                             crypto::uri_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1))
                                 .value_or(""));
      if (amp == std::string_view::npos) break;
      qs.remove_prefix(amp + 1);
    }
  }
  return out;
}

ObjectMeta meta_of_headers(const HttpResponse& r, uint64_t size) {
  ObjectMeta m;
  m.size = size;
  if (auto lm = r.header("last-modified")) m.last_modified = parse_time(*lm);
  m.etag = r.header("etag");
  return m;
}

Result<GetResult, ClientError> get_result_of(std::string_view location, HttpResponse r, ObjectMeta meta,
                                             uint64_t whole_size) {
  GetResult g;
  g.meta = std::move(meta);
  if (r.status == 206) {
    auto cr = r.header("content-range");
    auto parsed = cr ? parse_content_range(*cr) : std::nullopt;
    if (!parsed) return unexpected(ClientError::generic(fmt::format("GET {}: unreadable Content-Range", location)));
    g.meta.size = parsed->total;
    // Turns the inclusive last byte into an exclusive end: "bytes 0-99/1000" becomes {0, 100}.
    g.range = {parsed->first, parsed->last + 1};
  } else {
    g.meta.size = whole_size;
    g.range = {0, r.body.size()};
  }
  // The body is moved last because the range above still needs its size.
  g.bytes = std::move(r.body);
  return g;
}

// Both ends are clamped to the size: [8, 20) of 10 bytes becomes [8, 10), and a start past the end
// gives an empty result. `start` must not exceed `end`, since the length is an unsigned
// difference. meta.size keeps the full size.
void cut_range(GetResult& g, uint64_t start, uint64_t end) {
  const uint64_t size = g.bytes.size();
  const uint64_t s = std::min(start, size), e = std::min(end, size);
  g.bytes = g.bytes.slice(s, e - s);
  g.range = {s, e};
}

// For 10 bytes and n = 3 it keeps [7, 10). An object of n bytes or fewer is left as it is, range
// included.
void keep_suffix(GetResult& g, uint64_t n) {
  if (g.bytes.size() <= n) return;
  const uint64_t size = g.bytes.size();
  g.bytes = g.bytes.slice(size - n, n);
  g.range = {size - n, size};
}

// Costs an extra head request, made only after NotSupported. If head fails too, the caller gets
// the error of the suffix read, not that of head.
Result<GetResult, ClientError> suffix_or_empty(Result<GetResult, ClientError> suffix, ObjectStore& store,
                                               std::string_view location) {
  if (suffix || suffix.error().kind != ClientError::Kind::NotSupported) return suffix;
  auto meta = store.head(location);
  if (meta && meta->size == 0) return GetResult{Bytes(), *meta, {0, 0}};
  return suffix;
}

// Compares header names by exact case, so requests must spell them this way. Generic does not lead
// to a repeat, because execute does not retry status 409.
ClientError::Kind conflict_kind(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers) {
    if (k == "If-None-Match" || k == "If-Match") return ClientError::Kind::AlreadyExists;
  }
  return ClientError::Kind::Generic;
}

// This also covers a repeated delete: if the first try took effect but its answer was lost, the
// retry meets a 404.
Result<void, ClientError> ignore_not_found(const Result<HttpResponse, ClientError>& r) {
  if (!r && r.error().kind != ClientError::Kind::NotFound) return unexpected(r.error());
  return {};
}

}  // namespace korvel::storage::cloud
