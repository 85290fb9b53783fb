// A small memo of values derived from shared, never-changing objects, found by the
// source object's identity: a hit needs the source alive (its weak pointer unexpired)
// at the same address, so an address reused by a new object never matches. Holds the
// last N derivations; thread-safe. For derivations that cost more than a lock and a
// scan of N entries, asked for on every call of a hot path.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvel::utils {

template <class Source, class Value, size_t N = 4>
class IdentityMemo {
 public:
  // The value kept for (`source`, `tag`), or the one `make` derives (then kept).
  template <class Make>
  Value get(const std::shared_ptr<Source>& source, const std::string& tag, Make&& make) {
    {
      std::lock_guard l(mu_);
      for (const auto& e : entries_)
        if (e.address == source.get() && e.tag == tag && !e.source.expired()) return e.value;
    }
    Value v = make();
    std::lock_guard l(mu_);
    entries_[next_++ % N] = Entry{source, source.get(), tag, v};
    return v;
  }

 private:
  struct Entry {
    std::weak_ptr<Source> source;
    const void* address = nullptr;
    std::string tag;
    Value value{};
  };
  std::mutex mu_;
  std::array<Entry, N> entries_{};
  size_t next_ = 0;
};

}  // namespace korvel::utils
