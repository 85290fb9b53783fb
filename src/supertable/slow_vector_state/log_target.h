// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::slow_vector_state {

inline constexpr std::string_view kTarget = "korvel::supertable::slow_vector_state";

}  // namespace korvel::supertable::slow_vector_state
