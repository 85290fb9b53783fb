// ConnectOptions: the settings of one catalog connection, fixed at connect and passed
// down to every storage provider, cache and table the connection builds. It holds
// secrets (object-store credentials in storage_options, the hosted-service api_key):
// debug_string() is the only text form, and it never shows a secret value.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "config/config.h"
#include "supertable/options.h"

namespace korvel::catalog::options {

using config::StorageColdFetchMode;
using supertable::options::RefreshPolicy;

// A setting left unset takes its value from the connection's configuration snapshot
// (with_configured_defaults): a process's configuration file sets it for every connection
// that does not set it itself.
struct ConnectOptions {
  std::map<std::string, std::string> storage_options;  // handed to the object-store providers
  std::optional<std::filesystem::path> cache_dir;      // root of the disk caches; none: storage.disk_cache_root
  std::optional<uint64_t> cache_budget_bytes;          // per table; none: engine-sized
  std::optional<uint64_t> connection_memory_budget_bytes;  // none: memory.connection_budget_bytes; 0: measure only
  std::optional<StorageColdFetchMode> cold_fetch_mode;  // none: storage.cold_fetch_mode
  bool validate = false;                               // read the catalog once at connect
  std::optional<std::string> api_key;                  // hosted service; never shown
  RefreshPolicy refresh_policy;                        // every 1 s

  static ConnectOptions make() { return {}; }

  ConnectOptions with_storage_option(std::string key, std::string value) &&;
  ConnectOptions with_cache_dir(std::filesystem::path dir) &&;
  ConnectOptions with_cache_budget_bytes(uint64_t bytes) &&;
  ConnectOptions with_connection_memory_budget_bytes(uint64_t bytes) &&;
  ConnectOptions with_cold_fetch_mode(StorageColdFetchMode mode) &&;
  ConnectOptions with_validate(bool validate) &&;
  ConnectOptions with_api_key(std::string key) &&;
  ConnectOptions with_refresh_policy(RefreshPolicy policy) &&;

  // Every field; storage option values other than a few known non-secret ones (region,
  // endpoint, ...) and the api key are shown as "<redacted>".
  std::string debug_string() const;
};

// `options` with the settings it leaves unset taken from `config`: the cache directory,
// the cold-fetch mode and the connection memory budget.
ConnectOptions with_configured_defaults(ConnectOptions options, const config::Config& config);

// "hybrid_with_prefetch", "range_only", "lazy_foreground_with_background_fill".
std::string_view cold_fetch_mode_name(StorageColdFetchMode mode);
// True for a storage option whose value may be shown in logs and messages.
bool storage_option_is_public(std::string_view key);

}  // namespace korvel::catalog::options
