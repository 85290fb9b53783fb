/*
 * Turns connection text into a Backend value and derives the storage location of items below it.
 * parse_uri picks a branch by scheme: bucket-style URIs go through split_bucket_prefix, http and
 * https URIs through parse_remote, and text without a scheme becomes a local path. Helpers work on
 * string_views into the caller's text, and strings are copied out when a backend is built, so a
 * result doesn't depend on the input's lifetime. Refusals come back as error values whose URI has
 * passed through redact_uri. No state is shared between calls.
 */
#include "catalog/uri.h"

#include <fmt/format.h>

#include "utils/quoted.h"

namespace korvel::catalog::uri {
namespace {

// Returns a view into the same buffer with outer slashes dropped and inner ones kept: "//a/b/"
// becomes "a/b", and a string of slashes alone becomes empty.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// format_text needs one {} for the URI: a second placeholder would have no argument and make fmt
// throw. The URI goes in as an argument, so braces inside it are printed as they are and not read
// as placeholders.
KorvelError refused(std::string_view format_text, std::string_view uri) {
  // fmt::runtime is needed because the format arrives as a parameter, which fmt can't check at
  // compile time.
  return KorvelError::backend(fmt::format(fmt::runtime(format_text), redact_uri(uri)));
}

// Spelled-out ASCII ranges keep the answer independent of the locale, and bytes of non-ASCII text
// match none of them.
bool is_db_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Splits an authority into host and port text. The host is a name or an address of
// letters, digits, '.' and '-', or a bracketed IPv6 address; the port is 1 to 5 digits
// up to 65535. None for anything else (user info, spaces, a second ':', ...).
std::optional<std::pair<std::string_view, std::string_view>> split_authority(std::string_view a) {
  // Both results are views into a, so they're valid only as long as its buffer. An empty port in
  // the result means none was given.
  std::string_view host = a, port;
  // Brackets are handled first because an IPv6 address contains ':' itself: "[::1]:8443" gives
  // host "[::1]" and port "8443", with the brackets kept in the host.
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    // The characters between the brackets are checked, not the grammar of the address. The cast to
    // unsigned char matters because isxdigit is undefined for negative char values.
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
  } else {
    // Cutting at the first ':' leaves a second one in the port, where the digit check refuses it:
    // "h:1:2" gives port "1:2".
    const auto colon = a.find(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      // Refusing "h:" here lets the range check below treat an empty port as absent.
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!is_host_char(c)) return std::nullopt;
  }
  // The length limit comes before the arithmetic: five digits reach at most 99999, which fits in
  // uint32_t, so the sum can't wrap round into the valid range.
  if (port.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!port.empty() && (n == 0 || n > 65535)) return std::nullopt;
  return std::make_pair(host, port);
}

// rest is uri without its scheme, while uri itself is passed along for messages. The checks run
// from host to database, so the first problem from the left is the one reported.
Result<Backend, KorvelError> parse_remote(std::string_view uri, std::string_view scheme, std::string_view rest) {
  const auto slash = rest.find('/');
  const std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  // Outer slashes are dropped, so "h/db/" and "h//db" both name "db". An inner slash stays and is
  // refused by the character check below, as in "h/a/b".
  const std::string_view database = slash == std::string_view::npos ? std::string_view{} : trim_slashes(rest.substr(slash));
  if (authority.empty()) return unexpected(refused("remote URI missing host: {}", uri));
  // A key sent with a request must only ever go to the host the caller named: user info
  // ("user@host") would make the host something other than what a reader sees.
  if (authority.find('@') != std::string_view::npos)
    return unexpected(refused("remote URI must not carry user info; pass the key as api_key: {}", uri));
  // This comes after the '@' test because '@' isn't a host character either, and the caller would
  // get the general host message instead of the hint about api_key. Only success matters here; the
  // parts themselves aren't used.
  auto parts = split_authority(authority);
  if (!parts) return unexpected(refused("remote URI has an invalid host: {}", uri));
  if (scheme == "http://" && !is_localhost(authority))
    return unexpected(refused("http:// is only allowed for localhost; use https:// for a remote host: {}", uri));
  // An empty name has to be caught on its own, since the loop below would pass it without looking
  // at a character.
  if (database.empty())
    return unexpected(refused("remote URI missing database path (expected https://host/<database>): {}", uri));
  for (char c : database)
    if (!is_db_char(c))
      return unexpected(KorvelError::backend(fmt::format(
          "invalid database name {}: use non-empty [A-Za-z0-9_-]: {}", utils::quoted(database), redact_uri(uri))));
  return Backend{Remote{std::string(scheme) + std::string(authority), std::string(database)}};
}

}  // namespace

// Compares the whole host, case-sensitively, so "localhost:8080" matches but "localhost.example"
// and "[::1]" don't. Text that split_authority refuses, such as "localhost:99999", counts as not
// local.
bool is_localhost(std::string_view host_and_port) {
  auto parts = split_authority(host_and_port);
  if (!parts) return false;
  return parts->first == "localhost" || parts->first == "127.0.0.1";
}

// Without a '/', the whole text is the bucket. The bucket may come back empty, as for "/p", and
// parse_uri refuses that case itself.
std::pair<std::string, std::string> split_bucket_prefix(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), std::string()};
  return {std::string(rest.substr(0, slash)), std::string(trim_slashes(rest.substr(slash + 1)))};
}

// Only the prefix is trimmed: "/a/b/" and "t" give "a/b/t". The name is appended unchanged, so it
// must be non-empty and free of outer slashes if the result is to serve as a prefix that neither
// begins nor ends with '/'.
std::string join_prefix(std::string_view prefix, std::string_view name) {
  const std::string_view p = trim_slashes(prefix);
  if (p.empty()) return std::string(name);
  return std::string(p) + "/" + std::string(name);
}

std::string redact_uri(std::string_view uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const auto start = scheme + 3;
  // The authority ends at the first of these characters, so an '@' later in a path or query isn't
  // taken for user info.
  const auto end = uri.find_first_of("/?#", start);
  const std::string_view authority = uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start));
  out += "<redacted>@";
  out += uri.substr(start + at + 1);
  return out;
}

Result<Backend, KorvelError> parse_uri(std::string_view uri) {
  if (uri == "memory" || uri == "memory:" || uri == "memory://") return Backend{Memory{}};
  auto starts = [&](std::string_view p) { return uri.starts_with(p); };
  auto bucket_of = [&](std::string_view scheme) { return split_bucket_prefix(uri.substr(scheme.size())); };
  if (starts("s3://")) {
    auto [b, p] = bucket_of("s3://");
    if (b.empty()) return unexpected(refused("s3 URI missing bucket: {}", uri));
    return Backend{S3{std::move(b), std::move(p)}};
  }
  // Neither spelling is a prefix of the other, so the order in the list doesn't matter. The same
  // holds for the gs and http pairs below.
  for (std::string_view scheme : {"az://", "azure://"}) {
    if (!starts(scheme)) continue;
    auto [c, p] = bucket_of(scheme);
    if (c.empty()) return unexpected(refused("azure URI missing container: {}", uri));
    return Backend{Azure{std::move(c), std::move(p)}};
  }
  for (std::string_view scheme : {"gs://", "gcs://"}) {
    if (!starts(scheme)) continue;
    auto [b, p] = bucket_of(scheme);
    if (b.empty()) return unexpected(refused("gcs URI missing bucket: {}", uri));
    return Backend{Gcs{std::move(b), std::move(p)}};
  }
  if (starts("file://")) return Backend{LocalFs{std::filesystem::path(std::string(uri.substr(7)))}};
  for (std::string_view scheme : {"https://", "http://"})
    if (starts(scheme)) return parse_remote(uri, scheme, uri.substr(scheme.size()));
  if (uri.find("://") != std::string_view::npos)
    return unexpected(refused("unsupported catalog URI scheme: {}", uri));
  return Backend{LocalFs{std::filesystem::path(std::string(uri))}};
}

// Builds a new value and leaves this one unchanged, so joins can be chained: S3 prefix "p" joined
// with "t" gives "p/t" in the same bucket. A new alternative that has storage below it needs its
// own branch, as the final else returns a plain copy.
Backend Backend::join(std::string_view location) const {
  return std::visit(
      [&](const auto& b) -> Backend {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, LocalFs>) return Backend{LocalFs{b.root / std::string(location)}};
        else if constexpr (std::is_same_v<T, S3>) return Backend{S3{b.bucket, join_prefix(b.prefix, location)}};
        else if constexpr (std::is_same_v<T, Azure>) return Backend{Azure{b.container, join_prefix(b.prefix, location)}};
        else if constexpr (std::is_same_v<T, Gcs>) return Backend{Gcs{b.bucket, join_prefix(b.prefix, location)}};
        else return *this;
      },
      value);
}

// Text fields go through utils::quoted. A Remote made by parse_uri carries no user info in
// base_url, because parse_remote refuses '@' in the authority. The last branch stands for Memory,
// so a new alternative needs its own branch before it or it would print as "Memory".
std::string Backend::debug_string() const {
  auto q = [](std::string_view s) { return utils::quoted(s); };
  return std::visit(
      [&](const auto& b) -> std::string {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, LocalFs>) return "LocalFs { root: " + q(b.root.string()) + " }";
        else if constexpr (std::is_same_v<T, S3>) return "S3 { bucket: " + q(b.bucket) + ", prefix: " + q(b.prefix) + " }";
        else if constexpr (std::is_same_v<T, Azure>)
          return "Azure { container: " + q(b.container) + ", prefix: " + q(b.prefix) + " }";
        else if constexpr (std::is_same_v<T, Gcs>) return "Gcs { bucket: " + q(b.bucket) + ", prefix: " + q(b.prefix) + " }";
        else if constexpr (std::is_same_v<T, Remote>)
          return "Remote { base_url: " + q(b.base_url) + ", database: " + q(b.database) + " }";
        else return "Memory";
      },
      value);
}

}  // namespace korvel::catalog::uri
