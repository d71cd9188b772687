// TCP connections: a host name or address and a port, resolved through the
// platform resolver, connected with a time limit. The socket is closed when
// its holder goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform {

struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
};

struct DialError {
  std::string text;
  bool undecidedLookup = false;  // the host's lookup failed without a definite answer
};

// Connects to `host`:`port`, trying each resolved address in turn until one
// accepts; all attempts together end after `limit`. The socket is returned
// in non-blocking mode.
std::expected<Socket, DialError> Dial(const std::string& host, int64_t port, std::chrono::milliseconds limit);

// The IPv4 and IPv6 addresses of `host` as the system's own resolver
// (getaddrinfo: the hosts file, then its DNS servers) gives them to a
// program such as a web server that binds them, in standard text form. The
// error says why there are none.
std::expected<std::vector<std::string>, std::string> SystemAddresses(const std::string& host);

// Waits for `events` on the socket until `deadline`; false on time-out.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace platform
