/*
 * Collects client options as text and later converts them into HttpSettings. A builder calls
 * set_option for each option, which settles the canonical name but does not look at the value;
 * apply_http_options then parses the values, so a malformed boolean or duration shows up only
 * there. Options that were not set leave the defaults in HttpSettings alone.
 */
#include "storage/cloud/http_options.h"

#include <charconv>

#include <fmt/format.h>

namespace korvel::storage::cloud {

namespace {

// Names that set_option accepts for every store. apply_http_options reads only part of them, so
// adding a name here makes it acceptable but does not give it an effect.
constexpr std::string_view kHttpNames[] = {"allow_http", "allow_invalid_certificates", "connect_timeout",
                                           "default_content_type", "http1_only", "http2_only",
                                           "http2_keep_alive_interval", "http2_keep_alive_timeout",
                                           "http2_keep_alive_while_idle", "http2_max_frame_size",
                                           "pool_idle_timeout", "pool_max_idle_per_host", "proxy_url",
                                           "proxy_ca_certificate", "proxy_excludes", "randomize_addresses",
                                           "timeout", "user_agent"};

// Leaves `out` untouched when the key is absent or its value is malformed, so the caller's default
// survives.
Result<void, std::string> duration_option(const OptionValues& values, std::string_view key,
                                          std::chrono::milliseconds& out) {
  auto v = option(values, key);
  if (!v) return {};
  auto d = parse_duration(*v);
  if (!d) return unexpected(fmt::format("{} is not a duration", key));
  out = *d;
  return {};
}

}  // namespace

// The store's own names are looked up first, with the full name, and so win over an HTTP option of
// the same name. With prefix "x_", both "x_timeout" and "timeout" are stored under "timeout", and
// the later call replaces the earlier value.
Result<void, std::string> set_option(OptionValues& values, const OptionNames& names, std::string_view prefix,
                                     std::string_view store, std::string_view name, std::string value) {
  if (auto it = names.find(name); it != names.end()) {
    values[std::string(it->second)] = std::move(value);
    return {};
  }
  std::string_view bare = name;
  if (bare.starts_with(prefix)) bare.remove_prefix(prefix.size());
  for (auto h : kHttpNames) {
    if (h == bare) {
      values[std::string(h)] = std::move(value);
      return {};
    }
  }
  return unexpected(fmt::format("Configuration key: '{}' is not valid for store '{}'.", name, store));
}

std::optional<std::string> option(const OptionValues& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

Result<bool, std::string> bool_option(const OptionValues& values, std::string_view key, bool dflt) {
  auto v = option(values, key);
  if (!v) return dflt;
  auto b = parse_bool(*v);
  if (!b) return unexpected(fmt::format("{} is not a boolean", key));
  return *b;
}

// Each boolean is passed its present value as the default, which keeps it when the option is
// absent. Settings are written one by one, so after an error `h` may already hold the ones before
// it and should not be used.
Result<void, std::string> apply_http_options(const OptionValues& values, HttpSettings& h) {
  KORVEL_TRY_ASSIGN(h.allow_http, bool_option(values, "allow_http", h.allow_http));
  KORVEL_TRY_ASSIGN(h.allow_invalid_certificates,
                    bool_option(values, "allow_invalid_certificates", h.allow_invalid_certificates));
  KORVEL_TRY_ASSIGN(h.http1_only, bool_option(values, "http1_only", h.http1_only));
  KORVEL_TRY_ASSIGN(h.http2_only, bool_option(values, "http2_only", h.http2_only));
  KORVEL_TRY(duration_option(values, "connect_timeout", h.connect_timeout));
  KORVEL_TRY(duration_option(values, "pool_idle_timeout", h.pool_idle_timeout));
  // The presence test is needed because `t` starts at 0: without it, a missing option would
  // overwrite request_timeout with zero.
  if (option(values, "timeout")) {
    std::chrono::milliseconds t{0};
    KORVEL_TRY(duration_option(values, "timeout", t));
    h.request_timeout = t;
  }
  if (auto v = option(values, "pool_max_idle_per_host")) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && p == v->data() + v->size()) h.pool_max_idle_per_host = uint32_t(n);
  }
  if (auto v = option(values, "proxy_url")) h.proxy_url = *v;
  if (auto v = option(values, "proxy_ca_certificate")) h.proxy_ca_certificate = *v;
  if (auto v = option(values, "proxy_excludes")) h.proxy_excludes = *v;
  if (auto v = option(values, "user_agent")) h.user_agent = *v;
  return {};
}

}  // namespace korvel::storage::cloud
