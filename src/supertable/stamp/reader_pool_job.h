// Runs one stamp job on the hidden table's reader pool and gives back its result; a pool
// that cannot take the job is a store error named by the job's label.
#pragma once
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime_bridge.h"
#include "supertable/table_error.h"
#include "supertable/table/supertable.h"

namespace korvel::supertable::stamp {

template <class F>
auto on_reader_pool(const table::SupertableInner& hidden, std::string_view label, F job)
    -> Result<std::invoke_result_t<F>, error::BuildError> {
  auto r = runtime_bridge::run_on_pool(hidden.options()->reader_pool, label, std::move(job));
  if (!r) return unexpected(error::BuildError::store(std::string(label)));
  return std::move(*r);
}

}  // namespace korvel::supertable::stamp
