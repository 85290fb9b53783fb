// Numbers inside messages and log lines: the shortest decimal text that reads back to
// the same double, in plain notation (never an exponent: 0.00001, not 1e-05) and
// without a trailing ".0" for whole numbers (1, 0.5).
#pragma once
#include <string>

namespace korvel::utils {

std::string plain_double(double v);

}  // namespace korvel::utils
