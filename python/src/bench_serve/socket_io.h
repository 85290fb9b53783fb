// The TCP plumbing of the benchmark servers: a listener that binds to loopback unless
// the caller names a host, exact reads and whole writes on a connected socket, the
// loopback test for a peer, and an accept loop that caps the connections served at
// once. Everything here is blocking and works on plain file descriptors.
//
// The servers have no authentication: binding to every interface must be asked for
// ("0.0.0.0:PORT", "[::]:PORT"), and whatever a remote peer may not do is decided
// with peer_is_loopback.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace korvel::py::bench_serve {

// A listening socket; closes it when destroyed. Not copyable.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // The bound address as "host:port" ("[v6]:port" for IPv6), with the real port when
  // port 0 was asked for.
  std::string local_address() const;

 private:
  int fd_ = -1;
};

// Binds and listens on `addr`: "host:port", "[v6]:port", ":port" or "port". A missing
// host means 127.0.0.1; a host name is resolved and each address tried in turn. The
// error is the operating system's text (or a note on a malformed address).
Result<Listener, std::string> listen_on(std::string_view addr);

// Reads exactly `n` bytes; interrupted reads are retried. False on end of stream or
// any other failure.
bool read_n(int fd, void* out, size_t n);
// Writes all of `data`; false on failure (a closed peer included, without SIGPIPE).
bool write_all(int fd, const void* data, size_t n);
void set_nodelay(int fd);

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback(const sockaddr* addr);
// The same test on a numeric address text; false for anything that does not parse.
bool is_loopback_text(std::string_view text);
bool peer_is_loopback(int fd);

// Accepts connections forever, running `handle(fd)` on a detached thread per
// connection; the handler owns the socket and must close it. At most `max_connections`
// are served at once: a connection past that is closed at once with a note on stderr,
// as is one whose thread cannot be started. Returns only when `interrupted()` (called
// a few times a second while no client arrives, and after a wait cut short by a
// signal) says to stop.
void accept_forever(const Listener& listener, size_t max_connections, const std::function<void(int)>& handle,
                    const std::function<bool()>& interrupted);

// Prints one "[korvel-bench-serve] ..." line to standard error at once.
void log_line(const std::string& text);

}  // namespace korvel::py::bench_serve
