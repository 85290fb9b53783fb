/*
 * Turns each catalog operation into one POST to the hosted service and turns the answer into a
 * value or a KorvelError. An operation builds a JSON body, post_json or post_arrow picks the URL
 * and content headers, and post adds the bearer header and sends. map_send then keeps a 2xx reply
 * or builds the error, and the operation decodes the body as JSON or Arrow, or ignores it. Hosted
 * tables come in through the same two post functions. URL building relies on base_url_ having no
 * trailing slash, which make ensures.
 */
#include "catalog/remote/remote_catalog.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "catalog/remote/remote_table.h"
#include "catalog/remote/wire.h"
#include "storage/cloud/crypto.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace korvel::catalog::remote {
namespace {

namespace cloud = storage::cloud;
constexpr std::string_view kTarget = "korvel::catalog";
// Error bodies are shown in messages; a page of text is enough to tell what went wrong.
constexpr size_t kBodyShown = 16 * 1024;

// The first pair opens the string with "?" and later ones join with "&", so {table: t, predicate:
// p} gives "?table=t&predicate=p". An empty list gives an empty string, leaving the URL without a
// bare "?". Names and values are both encoded, so an "&" or "=" inside a predicate cannot start a
// new parameter.
std::string form_encoded(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    out += out.empty() ? "?" : "&";
    out += cloud::crypto::uri_encode(name, false) + "=" + cloud::crypto::uri_encode(value, false);
  }
  return out;
}

// A key that was passed but is empty fails the first test and skips the second, so it ends in the
// error even when the environment holds a usable key. An environment value that is not UTF-8
// counts as no key.
Result<std::string, KorvelError> key_from(const std::optional<std::string>& api_key) {
  if (api_key && !api_key->empty()) return *api_key;
  if (!api_key) {
    const char* env = std::getenv(std::string(kApiKeyEnv).c_str());
    if (env && *env && utils::valid_utf8(std::string_view(env))) return std::string(env);
  }
  return unexpected(KorvelError::config(fmt::format(
      "a hosted connection needs an API key (pass ConnectOptions::with_api_key or set {})", kApiKeyEnv)));
}

// An absent option yields dflt, but a present one must parse to more than zero: a bad value is an
// error and never falls back to the default.
Result<std::chrono::milliseconds, KorvelError> duration_of(const std::map<std::string, std::string>& options,
                                                           std::string_view key, std::chrono::milliseconds dflt) {
  auto it = options.find(std::string(key));
  if (it == options.end()) return dflt;
  auto parsed = cloud::parse_duration(it->second);
  if (!parsed || parsed->count() <= 0)
    return unexpected(KorvelError::config(fmt::format("hosted connection option {} is not a positive duration", key)));
  return *parsed;
}

}  // namespace

Result<RemoteSettings, KorvelError> RemoteSettings::from_options(const std::map<std::string, std::string>& options) {
  RemoteSettings s;
  // The member's own initial value is passed as the fallback, so the defaults live in the struct
  // alone.
  KORVEL_TRY_ASSIGN(s.connect_timeout, duration_of(options, "connect_timeout", s.connect_timeout));
  KORVEL_TRY_ASSIGN(s.request_timeout, duration_of(options, "timeout", s.request_timeout));
  if (auto it = options.find("ca_certificate"); it != options.end()) s.ca_certificate = it->second;
  if (auto it = options.find("max_reply_bytes"); it != options.end()) {
    uint64_t v = 0;
    const auto& t = it->second;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer must be compared
    // too: "12kb" parses as 12 but stops at "k" and is refused. Empty text, a minus sign and a
    // number beyond 64 bits set ec.
    if (ec != std::errc() || p != t.data() + t.size() || v == 0)
      return unexpected(KorvelError::config("hosted connection option max_reply_bytes is not a positive integer"));
    s.max_reply_bytes = v;
  }
  return s;
}

RemoteCatalog::RemoteCatalog(std::string base_url, std::string database, std::string key,
                             const RemoteSettings& settings)
    : base_url_(std::move(base_url)), database_(std::move(database)), bearer_("Bearer " + key) {
  cloud::HttpSettings http;
  http.connect_timeout = settings.connect_timeout;
  http.request_timeout = settings.request_timeout;
  // The idle limit equals the whole-request limit, so a service that works silently on a long
  // query is not cut off sooner than request_timeout allows.
  http.idle_timeout = settings.request_timeout;
  // This reads the member because the parameter of the same purpose was moved from in the
  // initializer list. Plain HTTP is allowed just when the caller's own URL asks for it.
  http.allow_http = base_url_.starts_with("http://");
  if (settings.ca_certificate) http.ca_certificate = *settings.ca_certificate;
  http.max_response_bytes = settings.max_reply_bytes;
  client_ = std::make_unique<cloud::HttpClient>(std::move(http));
  std::fill(key.begin(), key.end(), '\0');
}

RemoteCatalog::~RemoteCatalog() {
  // Leave no copy of the key in freed memory.
  volatile char* p = bearer_.data();
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead,
  // since the string is destroyed right after.
  for (size_t i = 0; i < bearer_.size(); ++i) p[i] = 0;
}

Result<std::shared_ptr<const RemoteCatalog>, KorvelError> RemoteCatalog::make(std::string base_url,
                                                                              std::string database,
                                                                              const std::optional<std::string>& api_key,
                                                                              RemoteSettings settings) {
  // The key is settled first, so a missing one fails before a client is built. Trailing slashes
  // are then stripped because each URL appends "/v1/...", which would otherwise start with a
  // double slash.
  KORVEL_TRY_ASSIGN(std::string key, key_from(api_key));
  while (base_url.ends_with('/')) base_url.pop_back();
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr, because create_table and open_table call shared_from_this.
  return std::shared_ptr<const RemoteCatalog>(
      new RemoteCatalog(std::move(base_url), std::move(database), std::move(key), settings));
}

std::string RemoteCatalog::op_url(std::string_view op) const {
  // The database is checked when the URI is parsed; encoding it again keeps any other
  // caller's name inside its one path segment.
  return fmt::format("{}/v1/{}/{}", base_url_, op, cloud::crypto::uri_encode(database_, false));
}

Result<Reply, KorvelError> RemoteCatalog::post(std::string_view op, std::string url, cloud::Headers headers,
                                               std::string body) const {
  cloud::HttpRequest req;
  req.method = "POST";
  req.display = "POST " + url.substr(base_url_.size(), url.find('?') - base_url_.size());
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.headers.emplace_back("Authorization", bearer_);
  req.body = Bytes::copy_of(std::string_view(body));
  // Logs the body's size and not its content or the headers, which now hold the key.
  log::debug(kTarget, "hosted request", {{"op", std::string(op)}, {"bytes", std::to_string(body.size())}});
  return map_send(op, client_->send(req));
}

Result<Reply, KorvelError> RemoteCatalog::post_json(std::string_view op, const nlohmann::json& body) const {
  return post(op, op_url(op), {{"Accept", std::string(kArrowStream)}, {"Content-Type", "application/json"}},
              body.dump());
}

Result<Reply, KorvelError> RemoteCatalog::post_arrow(std::string_view op, const Params& params,
                                                     std::string body) const {
  return post(op, op_url(op) + form_encoded(params), {{"Content-Type", std::string(kArrowStream)}}, std::move(body));
}

// ---- catalog operations ----

Result<void, KorvelError> RemoteCatalog::create_database() const {
  const nlohmann::json body = {{"name", database_}};
  // The name goes in the body, so this URL has no database segment and op_url is not used.
  KORVEL_TRY(post("create_database", base_url_ + "/v1/databases", {{"Content-Type", "application/json"}}, body.dump()));
  return {};
}

Result<table::SharedTable, KorvelError> RemoteCatalog::create_table(std::string_view name,
                                                                   std::shared_ptr<arrow::Schema> schema,
                                                                   const index_spec::IndexSpec& indexes) const {
  // JSON cannot carry raw bytes, hence base64 here; open_table gets its schema back as the plain
  // reply body.
  KORVEL_TRY_ASSIGN(std::string schema_ipc, wire::schema_to_ipc_base64(*schema));
  const nlohmann::json body = {
      {"table_name", name}, {"schema_ipc", std::move(schema_ipc)}, {"indexes", wire::index_spec_to_json(indexes)}};
  // A failure returns here, so a table handle exists only after the service accepted the request.
  // The handle shares ownership of this catalog and keeps it alive.
  KORVEL_TRY(post_json("create_table", body));
  // The caller's schema, not whatever the service stored.
  return table::SharedTable(std::make_shared<const RemoteTable>(std::string(name), shared_from_this(), std::move(schema)));
}

Result<table::SharedTable, KorvelError> RemoteCatalog::open_table(std::string_view name) const {
  const nlohmann::json body = {{"table_name", name}, {"encoding", "ipc"}};
  KORVEL_TRY_ASSIGN(Reply reply, post_json("schema", body));
  KORVEL_TRY_ASSIGN(auto schema, wire::ipc_to_schema(reply.body.span()));
  return table::SharedTable(std::make_shared<const RemoteTable>(std::string(name), shared_from_this(), std::move(schema)));
}

Result<void, KorvelError> RemoteCatalog::drop_table(std::string_view name, bool purge) const {
  // nlohmann reads a braced list of pairs that each start with a string as an object, not as an
  // array of arrays.
  KORVEL_TRY(post_json("drop_table", {{"table_name", name}, {"purge", purge}}));
  return {};
}

Result<std::vector<std::string>, KorvelError> RemoteCatalog::list_tables() const {
  KORVEL_TRY_ASSIGN(Reply reply, post_json("list_tables", nlohmann::json::object()));
  KORVEL_TRY_ASSIGN(nlohmann::json names, read_json("list_tables", reply));
  if (!names.is_array()) return unexpected(KorvelError::backend("list_tables response was not a JSON array"));
  std::vector<std::string> out;
  // One entry of the wrong type fails the whole call rather than giving a shortened list; an empty
  // array is a valid answer.
  for (const auto& n : names) {
    if (!n.is_string()) return unexpected(KorvelError::backend("list_tables entry was not a string"));
    out.push_back(n.get<std::string>());
  }
  return out;
}

Result<Batches, KorvelError> RemoteCatalog::query_sql(std::string_view sql) const {
  KORVEL_TRY_ASSIGN(Reply reply, post_json("query_sql", {{"query", sql}}));
  return read_arrow("query_sql", reply);
}

// ---- replies ----

KorvelError status_to_error(std::string_view op, long status, std::span<const uint8_t> body) {
  std::string text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!utils::valid_utf8(std::string_view(text))) text.clear();
  // In UTF-8 a byte of the form 10xxxxxx continues a character. If the first dropped byte is one,
  // the cut would split that character, so it moves back to the lead byte: a three-byte character
  // starting at 16383 moves the cut from 16384 to 16383.
  if (text.size() > kBodyShown) {
    size_t cut = kBodyShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  switch (status) {
    case 401:
    case 403: return KorvelError::backend(fmt::format("{}: unauthorized (check the API key): {}", op, text));
    case 404: return KorvelError::not_found(fmt::format("{}: {}", op, text));
    case 409: return KorvelError::already_exists(fmt::format("{}: {}", op, text));
    case 412: return KorvelError::conflict(fmt::format("{}: {}", op, text));
    default: return KorvelError::backend(fmt::format("{}: server returned {}: {}", op, status, text));
  }
}

Result<Reply, KorvelError> map_send(std::string_view op, Result<cloud::HttpResponse, cloud::TransportError> outcome) {
  if (!outcome) return unexpected(KorvelError::backend(fmt::format("{}: transport error: {}", op, outcome.error().message)));
  // Only 2xx is success: a redirect is never followed, so it is refused like an error.
  if (outcome->status < 200 || outcome->status > 299) return unexpected(status_to_error(op, outcome->status, outcome->body.span()));
  return std::move(*outcome);
}

Result<nlohmann::json, KorvelError> read_json(std::string_view op, const Reply& reply) {
  // Strict: a reply that names a key twice is as untrustworthy as one that does not parse.
  auto parsed = utils::parse_json_unique_keys(reply.body.view());
  if (!parsed) return unexpected(KorvelError::backend(fmt::format("{}: parsing response: {}", op, parsed.error())));
  return std::move(*parsed);
}

Result<Batches, KorvelError> read_arrow(std::string_view op, const Reply& reply) {
  return wire::ipc_to_batches(reply.body.span());
}

std::optional<uint64_t> unsigned_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  // nlohmann stores a parsed number above 2^64 - 1 as floating point, so an oversized count is
  // reported as absent instead of wrapping.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace korvel::catalog::remote
