/*
 * Turns a host and port into a connected non-blocking socket within one time limit. Dial resolves
 * the host, then gives each address in turn a slice of the remaining time; connectTo starts the
 * connection and uses WaitFor to sit out the handshake. A Socket owns its descriptor, so a failed
 * attempt closes its own on the way out. SystemAddresses stands apart from this path and asks
 * getaddrinfo directly.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/resolver.h"

namespace platform {

using Clock = std::chrono::steady_clock;

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor and then lose its number.
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd >= 0) close(fd);
}

// The time left is worked out anew in each round, so an interrupted poll does not lengthen the
// wait. Less than a whole millisecond left counts as timed out. True means that poll reported
// something, which may be an error on the socket.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the caller's next call report it
  }
}

namespace {

std::string endpoint(const std::string& address, int64_t port) {
  // Only IPv6 literals hold a colon; the brackets keep it apart from the port's, as in
  // "[::1]:443".
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// One non-blocking connect attempt to an address literal.
std::expected<Socket, std::string> connectTo(const std::string& address, int64_t port, Clock::time_point deadline) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return std::unexpected("dial " + endpoint(address, port) + ": not an IP address");
  }
  std::string where = "dial tcp " + endpoint(address, port) + ": ";
  // Both branches above filled the same storage through their own view of it, so ss_family holds
  // the family that matched.
  Socket sock(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return std::unexpected(where + std::strerror(errno));
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return sock;
  if (errno != EINPROGRESS) return std::unexpected(where + std::strerror(errno));
  if (!WaitFor(sock.fd, POLLOUT, deadline)) return std::unexpected(where + "connection timed out");
  // Writable means that the connection attempt is over, not that it succeeded; SO_ERROR holds its
  // outcome, 0 for a connection.
  int err = 0;
  socklen_t errLen = sizeof err;
  if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
  if (err != 0) return std::unexpected(where + std::strerror(err));
  return sock;
}

}  // namespace

std::expected<Socket, DialError> Dial(const std::string& host, int64_t port, std::chrono::milliseconds limit) {
  if (port < 1 || port > 65535)
    return std::unexpected(DialError{"dial tcp " + endpoint(host, port) + ": invalid port"});
  // Taken before the lookup, so the time spent resolving comes out of the limit too.
  auto start = Clock::now();
  auto addresses = LookupHost(host);
  if (!addresses)
    return std::unexpected(
        DialError{"dial tcp " + endpoint(host, port) + ": " + addresses.error().text, !addresses.error().definite});
  auto deadline = start + limit;
  std::string lastError;
  for (size_t i = 0; i < addresses->size(); ++i) {
    // Later addresses keep a share of the time: one silent address must not
    // use up the whole limit.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto share = left / static_cast<long>(addresses->size() - i);
    // An equal share of what is left, but at least two seconds where that much remains. With 9 s
    // and three addresses the first gets 3 s; with 3 s left the share of 1 s is raised to 2 s, the
    // second address gets the last second and the third is not tried.
    auto attempt = Clock::now() + std::max<Clock::duration>(share, std::min<Clock::duration>(left, std::chrono::seconds(2)));
    auto sock = connectTo((*addresses)[i], port, attempt);
    if (sock) return std::move(*sock);
    lastError = sock.error();
  }
  // No attempt was made: the lookup used up the limit or gave an empty list.
  if (lastError.empty()) lastError = "dial tcp " + endpoint(host, port) + ": connection timed out";
  return std::unexpected(DialError{lastError});
}

std::expected<std::vector<std::string>, std::string> SystemAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return std::unexpected(host + ": " + gai_strerror(rc));
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, raw, text, sizeof text))
      addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  return addresses;
}

}  // namespace platform
