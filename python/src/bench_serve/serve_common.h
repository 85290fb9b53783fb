// What the search server and the build server share: their limits, the connection they
// make to the catalog (with a local disk cache that lives on local disk whatever the
// catalog's backend), and the Python registration of both.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/connection.h"
#include "utils/result.h"

namespace korvel::py::bench_serve {

// A vector's dimension on the wire: 1 to this.
inline constexpr uint64_t kMaxDim = 65536;
// Neighbours a query may ask for; larger requests are served this many, so a 32-bit k
// from the wire never sizes the search.
inline constexpr uint32_t kMaxK = 10000;
// Rows one append may carry, and the bytes of one append body: a request header alone
// can never make the server allocate more than this.
inline constexpr uint64_t kMaxAppendRows = uint64_t{1} << 24;
inline constexpr uint64_t kMaxBodyBytes = uint64_t{256} << 20;
// Connections served at once when the caller does not say.
inline constexpr size_t kDefaultMaxConnections = 64;

// Where the disk cache of a benchmark server on `data_path` lives: "<path>/cache" for a
// local catalog; for an object store a directory of its own under the system's
// temporary directory, named from the bucket, prefix and a digest of the URI; none
// for memory and the hosted service (nothing to cache locally) or an unparsable URI
// (connect reports it).
std::optional<std::filesystem::path> bench_cache_dir(std::string_view data_path);

// Object-store settings (credentials, endpoint, region), as `connect` takes them.
using StorageOptions = std::map<std::string, std::string>;

// Connects to `data_path` with the disk cache above and `cache_bytes` as its budget.
Result<catalog::Connection, std::string> connect_for_bench(std::string_view data_path, uint64_t cache_bytes,
                                                           const StorageOptions& storage_options);

// Registers bench_serve_tcp and bench_serve_build_tcp, with their test hooks.
void register_bench_serve(nanobind::module_& m);

// The two servers; each raises RuntimeError on a set-up failure and otherwise serves
// until the process ends (or a signal interrupts the accept loop).
void serve_search(const std::string& data_path, const std::string& table, const std::string& col,
                  const std::string& addr, uint64_t cache_bytes, const std::string& id_col, size_t max_connections,
                  const StorageOptions& storage_options);
void serve_build(const std::string& data_path, const std::string& table, const std::string& col,
                 const std::string& id_col, const std::string& addr, uint64_t cache_bytes, size_t max_connections,
                 const StorageOptions& storage_options);

}  // namespace korvel::py::bench_serve
