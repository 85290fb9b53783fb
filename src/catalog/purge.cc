#include "catalog/purge.h"

#include <fmt/format.h>

#include "catalog/names.h"
#include "runtime_bridge.h"
#include "utils/quoted.h"

namespace korvel::catalog {

Result<void, KorvelError> purge_location(storage::StorageProvider& provider, std::string_view table,
                                         std::string_view location, size_t concurrency) {
  KORVEL_TRY(check_location(table, location));
  const std::string prefix = std::string(location) + "/";
  auto keys = provider.list_with_prefix(location);
  if (!keys) return unexpected(error::to_korvel(keys.error()));
  for (const auto& key : *keys)
    if (!key.starts_with(prefix))
      return unexpected(KorvelError::backend(
          fmt::format("purge: listed key {} lies outside the table's location {}", utils::quoted(key), utils::quoted(location))));
  const auto& list = *keys;
  return runtime_bridge::bounded_fan_out<KorvelError>(
      list.size(), concurrency,
      [&](size_t i) -> Result<void, KorvelError> {
        auto r = provider.delete_object(list[i]);
        if (!r) return unexpected(error::to_korvel(r.error()));
        return {};
      },
      [](std::string_view what) { return KorvelError::invariant(what); });
}

}  // namespace korvel::catalog
