// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: one thread accepts
// connections one at a time, reads each request whole (Content-Length bodies), records
// it, and answers with what the test's handler returns, closing the connection after
// every reply so each request is seen on its own. A reply marked `hang` is never sent:
// the server holds the connection until the client gives up, which is how time-outs
// are shown without any timing assertion.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // Without a '?', find gives npos and substr keeps the whole target. For "/a?b=1" the path is
  // "/a" and the query "b=1".
  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
  // The name must already be in lower case, since the map is keyed that way and the lookup is
  // exact.
  bool has_header(const std::string& lower) const { return headers.contains(lower); }
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;
};

// The server thread runs serve() while the test thread may read requests() or swap the handler, so
// both of those go through mu_. Connections are served strictly in turn, so a hanging reply also
// holds up the clients queued behind it.
class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler = {}) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one on bind. getsockname then reads it back for
    // port() and base_url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set, because serve() uses fd_ at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    // The order matters: the flag ends the loops in the thread, join waits for it, and only then
    // may the socket it polls be closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_handler(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }
  // Every request received so far, in order.
  std::vector<FakeRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // Waits for the socket to become readable, giving up when the server stops.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit is how often stop_ is looked at again, so an idle connection cannot block
      // the destructor for long. A closed peer also counts as readable; the recv that follows then
      // reports it.
      const int n = ::poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  bool read_request(int fd, FakeRequest& req) {
    std::string data;
    char buf[65536];
    size_t header_end;
    // Searches all the data so far, so a blank line split over two recv calls is still found.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(fd)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 10 - 3 - 1 = 6
    // characters from index 4.
    const auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      // The last header line has no line break of its own, since head was cut just before the
      // blank line.
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(pos, next - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values,
        // which is undefined.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // When a name is repeated, the last value wins.
        req.headers[name] = value;
      }
      pos = next + 2;
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    // The recv calls that completed the headers may have brought part of the body along, so the
    // body starts with those bytes and the loop fetches only the rest. Without a Content-Length
    // header, length is 0 and nothing more is read.
    req.body = data.substr(header_end + 4);
    while (req.body.size() < length) {
      if (!wait_readable(fd)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void answer(int fd, const FakeReply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // client that has left into an error return instead of a SIGPIPE that would end the test
      // process.
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void serve() {
    while (!stop_) {
      if (!wait_readable(fd_)) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      FakeRequest req;
      if (read_request(conn, req)) {
        Handler h;
        {
          // The request is recorded before the handler runs, so the handler finds it in
          // requests(). The handler is copied and called after the lock is released, so it may
          // itself call requests() or set_handler() without a deadlock.
          std::lock_guard l(mu_);
          requests_.push_back(req);
          h = handler_;
        }
        // With no handler set, every request gets the default reply: status 200 and an empty body.
        const FakeReply reply = h ? h(req) : FakeReply{};
        if (reply.hang) {
          char c;
          // Reads and drops whatever the client sends until it closes, recv fails, or the server
          // stops.
          while (wait_readable(conn) && ::recv(conn, &c, 1, 0) > 0) {
          }
        } else {
          answer(conn, reply);
        }
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

}  // namespace korvel::testing
