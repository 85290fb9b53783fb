// RemoteCatalog: the client of the hosted service for one database. A hosted
// connection keeps no storage, catalog document or table handles; each catalog
// operation, and each operation of the hosted tables it hands out, is one blocking
// HTTP POST made on the calling thread. Nothing is retried or cached.
//
// The object is immutable after make() and shared (connection and every hosted table
// hold it), so any number of threads may call it at once; the HTTP client reuses idle
// connections between them.
//
// Secrets: the API key is sent only in the Authorization header to the base URL the
// caller connected to. Redirects are never followed (a 3xx is an error), so the key
// cannot be carried to another origin; it appears in no message or log line, and the
// memory holding it is overwritten when the catalog goes. Plain http:// reaches this
// far only for a loopback host (uri.h); TLS peers are always verified.
#pragma once
#include <arrow/type_fwd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/index_spec.h"
#include "catalog/table.h"
#include "storage/cloud/http_client.h"
#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::catalog::remote {

using Reply = storage::cloud::HttpResponse;
// Query parameters, sent in this order.
using Params = std::vector<std::pair<std::string, std::string>>;
using table::Batches;

inline constexpr std::string_view kApiKeyEnv = "KORVEL_API_KEY";
inline constexpr std::string_view kArrowStream = "application/vnd.apache.arrow.stream";

// Transport settings of one hosted connection. Every call has both time-outs.
struct RemoteSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{300'000};  // the whole round trip
  std::optional<std::string> ca_certificate;           // a PEM file trusted instead of the system roots
  uint64_t max_reply_bytes = uint64_t(1) << 30;        // a longer reply fails the call

  // From a connection's storage options: "connect_timeout" and "timeout" (durations such
  // as "5s" or "500ms"), "ca_certificate" (a path) and "max_reply_bytes" (a positive
  // integer); other keys belong to object stores and are ignored. A value that cannot
  // be read is a Config error.
  static Result<RemoteSettings, KorvelError> from_options(const std::map<std::string, std::string>& options);
};

class RemoteCatalog : public std::enable_shared_from_this<RemoteCatalog> {
 public:
  // The key: `api_key` when given (an empty one is refused, the environment is not
  // read), else a non-empty KORVEL_API_KEY; otherwise a Config error. Sends nothing.
  static Result<std::shared_ptr<const RemoteCatalog>, KorvelError> make(std::string base_url, std::string database,
                                                                        const std::optional<std::string>& api_key,
                                                                        RemoteSettings settings = {});
  ~RemoteCatalog();
  RemoteCatalog(const RemoteCatalog&) = delete;
  RemoteCatalog& operator=(const RemoteCatalog&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& database() const { return database_; }

  // Catalog operations; each error message starts with its operation word.
  Result<void, KorvelError> create_database() const;
  Result<table::SharedTable, KorvelError> create_table(std::string_view name, std::shared_ptr<arrow::Schema> schema,
                                                      const index_spec::IndexSpec& indexes) const;
  // Fetches the table's schema ("schema" request); a new hosted table every call.
  Result<table::SharedTable, KorvelError> open_table(std::string_view name) const;
  Result<void, KorvelError> drop_table(std::string_view name, bool purge) const;
  // In the service's order.
  Result<std::vector<std::string>, KorvelError> list_tables() const;
  // The text goes to the service untouched; no batches for an empty reply.
  Result<Batches, KorvelError> query_sql(std::string_view sql) const;

  // Transport, shared with the hosted tables: a JSON body to "/v1/{op}/{database}"
  // expecting an Arrow or JSON reply, and raw Arrow bytes with query parameters.
  Result<Reply, KorvelError> post_json(std::string_view op, const nlohmann::json& body) const;
  Result<Reply, KorvelError> post_arrow(std::string_view op, const Params& params, std::string body) const;

 private:
  RemoteCatalog(std::string base_url, std::string database, std::string key, const RemoteSettings& settings);
  Result<Reply, KorvelError> post(std::string_view op, std::string url, storage::cloud::Headers headers,
                                  std::string body) const;
  std::string op_url(std::string_view op) const;

  std::string base_url_;  // scheme and host, no trailing '/'
  std::string database_;
  std::string bearer_;    // "Bearer <key>": only ever copied into a request header
  std::unique_ptr<storage::cloud::HttpClient> client_;  // thread-safe; send() is not const
};

// The reply of a 2xx status; a transport failure or any other status as an error.
Result<Reply, KorvelError> map_send(std::string_view op,
                                    Result<storage::cloud::HttpResponse, storage::cloud::TransportError> outcome);
// 401/403 Backend "unauthorized", 404 NotFound, 409 AlreadyExists, 412 Conflict, any
// other Backend "{op}: server returned {status}: {body}". A body that is not UTF-8 is
// shown as empty; a long one is cut.
KorvelError status_to_error(std::string_view op, long status, std::span<const uint8_t> body);
Result<nlohmann::json, KorvelError> read_json(std::string_view op, const Reply& reply);
Result<Batches, KorvelError> read_arrow(std::string_view op, const Reply& reply);
// The unsigned integer under `key` of a JSON object reply (no sign, fraction or
// exponent); none for anything else.
std::optional<uint64_t> unsigned_field(const nlohmann::json& object, std::string_view key);

}  // namespace korvel::catalog::remote
