#include "utils/plain_number.h"

#include <charconv>

namespace korvel::utils {

std::string plain_double(double v) {
  // The longest fixed form of a finite double (the smallest subnormal) is under 400
  // characters; infinities and NaN come out as "inf" and "nan".
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace korvel::utils
