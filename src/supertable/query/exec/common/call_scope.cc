#include "supertable/query/exec/common/call_scope.h"

#include <fmt/format.h>

#include <atomic>

namespace korvel::supertable::query::exec::common {

namespace {

std::atomic<uint64_t> search_call_seq{0};

std::string sql_quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string CallScopedName::qualified() const {
  return fmt::format("{}.{}.{}", sql_quoted(kCatalog), sql_quoted(kSchema), sql_quoted(table));
}

CallScopedName scope_call(std::string_view label) {
  const uint64_t n = search_call_seq.fetch_add(1, std::memory_order_relaxed);
  return CallScopedName{fmt::format("{}#{}", label, n), n};
}

}  // namespace korvel::supertable::query::exec::common
