// KindFormats: the display templates of one error type, one per kind, indexed by the
// kind's value. Each error type keeps its table in its .cc, so every message of the type
// reads in one place; a kind's payload struct supplies the arguments in template order
// (a template that shows fewer of them ignores the rest).
#pragma once
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::error {

template <class Kind, size_t N>
class KindFormats {
 public:
  constexpr explicit KindFormats(std::array<std::string_view, N> formats) : formats_(formats) {}

  std::string_view operator[](Kind k) const { return formats_[index(k)]; }

  template <class... A>
  std::string format(Kind k, const A&... args) const {
    return fmt::format(fmt::runtime(formats_[index(k)]), args...);
  }

 private:
  static constexpr size_t index(Kind k) {
    const auto i = static_cast<size_t>(k);
    return i < N ? i : 0;
  }
  std::array<std::string_view, N> formats_;
};

}  // namespace korvel::error
