// Catalog URIs: the text a caller connects with, parsed into the backend that holds
// the catalog (a local directory, an object-store bucket and prefix, the hosted
// service, or this process's memory), and the placing of one table's storage below it.
// Parsing is pure; every refusal is a Backend error naming the URI (with any user info
// removed, so a credential written into a URI never reaches a message or a log line).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::catalog::uri {

struct LocalFs {
  std::filesystem::path root;
};
struct S3 {
  std::string bucket;
  std::string prefix;  // never begins or ends with '/'; may be empty
};
struct Azure {
  std::string container;
  std::string prefix;
};
struct Gcs {
  std::string bucket;
  std::string prefix;
};
struct Remote {
  std::string base_url;  // scheme and host (port included), e.g. "https://h:8443"
  std::string database;  // [A-Za-z0-9_-]+, safe in a URL path as it stands
};
struct Memory {};

// The parsed catalog URI; the alternatives keep this order.
struct Backend {
  std::variant<LocalFs, S3, Azure, Gcs, Remote, Memory> value;

  bool is_memory() const { return std::holds_alternative<Memory>(value); }
  bool is_remote() const { return std::holds_alternative<Remote>(value); }
  // The backend of `location` below this one: a path join for a local root, a prefix
  // join for buckets and containers; Remote and Memory come back unchanged.
  Backend join(std::string_view location) const;
  // `S3 { bucket: "b", prefix: "p" }`, `Memory`, ...: what log events print.
  std::string debug_string() const;
};

// Parses a catalog URI (case-sensitive schemes, no trimming or decoding): exactly
// "memory", "memory:" or "memory://"; s3://, az:// or azure://, gs:// or gcs:// with a
// bucket and optional prefix; file:// and a path; https://host/database, or http:// to
// a loopback host; any other text containing "://" is refused; the rest is a local path.
Result<Backend, KorvelError> parse_uri(std::string_view uri);

// True when the host (port allowed) is exactly "localhost" or "127.0.0.1".
bool is_localhost(std::string_view host_and_port);
// Splits "bucket/prefix": the bucket before the first '/', the prefix after it with
// leading and trailing '/' removed.
std::pair<std::string, std::string> split_bucket_prefix(std::string_view rest);
// "prefix/name" with the prefix's outer '/' removed; just the name for an empty prefix.
std::string join_prefix(std::string_view prefix, std::string_view name);
// The URI as it may appear in a message: any "user@" of a URL authority replaced.
std::string redact_uri(std::string_view uri);

}  // namespace korvel::catalog::uri
