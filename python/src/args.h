// Argument conversion shared by every binding: a text parameter takes only str, an
// integer one an int (unsigned ones refuse negatives with OverflowError), a boolean one
// only bool (or NumPy's bool), a float one anything with __float__. A TypeError names the
// parameter: "argument '{name}': {reason}". `opt_` forms take None as not given.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::py {

std::string type_of(nanobind::handle h);
[[noreturn]] void argument_type_error(const char* name, const std::string& reason);

std::string arg_str(nanobind::handle h, const char* name);
std::optional<std::string> opt_str(nanobind::handle h, const char* name);
uint64_t arg_u64(nanobind::handle h, const char* name);
std::optional<uint64_t> opt_u64(nanobind::handle h, const char* name);
// Above 2^32-1 raises OverflowError, as a negative value does.
std::optional<uint32_t> opt_u32(nanobind::handle h, const char* name);
// Above 255 raises OverflowError, as a negative value does.
std::optional<uint8_t> opt_u8(nanobind::handle h, const char* name);
bool arg_bool(nanobind::handle h, const char* name);
std::optional<bool> opt_bool(nanobind::handle h, const char* name);
std::optional<float> opt_f32(nanobind::handle h, const char* name);

}  // namespace korvel::py
