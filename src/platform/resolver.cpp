#include "platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <arpa/nameser.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

namespace {

// One try waits this long, the second twice as long: about five seconds in
// all before a dead server is given up.
constexpr int kTimeoutMs = 1500;
constexpr int kTries = 2;

struct ChannelDeleter {
  void operator()(ares_channel c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

// The outcome a callback leaves behind: the answer or the error text.
struct Outcome {
  bool done = false;
  std::expected<std::vector<std::string>, std::string> value = std::unexpected(std::string("no answer"));
};

std::string aresError(int status) { return ares_strerror(status); }

std::expected<Channel, std::string> openChannel() {
  static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
  if (initialised != ARES_SUCCESS) return std::unexpected("resolver: " + aresError(initialised));

  const char* server = std::getenv("RERUZAVAZAD_NAMESERVER");
  bool fixed = server && *server;
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  opts.timeout = kTimeoutMs;
  opts.tries = kTries;
  char dnsOnly[] = "b";
  if (fixed) {
    // The chosen server answers everything: no hosts file, no search list.
    opts.lookups = dnsOnly;
    opts.ndomains = 0;
    opts.domains = nullptr;
    mask |= ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
  }
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &opts, mask); rc != ARES_SUCCESS)
    return std::unexpected("resolver: " + aresError(rc));
  Channel channel(raw);
  if (fixed) {
    if (int rc = ares_set_servers_ports_csv(raw, server); rc != ARES_SUCCESS)
      return std::unexpected("resolver: name server \"" + std::string(server) +
                             "\" of RERUZAVAZAD_NAMESERVER: " + aresError(rc));
  }
  return channel;
}

// Drives the channel until every query has called back; c-ares's own time
// limits end a lookup that gets no answer.
void wait(ares_channel channel) {
  for (;;) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds[count++] = pollfd{socks[i], events, 0};
    }
    timeval tv{};
    timeval* left = ares_timeout(channel, nullptr, &tv);
    if (count == 0 && !left) return;  // nothing pending
    int ms = left ? static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000) : 1000;
    int ready = poll(fds, count, ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (int i = 0; i < count; ++i) {
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
}

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

void onAddresses(void* arg, int status, int, ares_addrinfo* info) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  if (status != ARES_SUCCESS) {
    out->value = std::unexpected(aresError(status));
    return;
  }
  std::vector<std::string> v4, v6;
  for (auto* node = info ? info->nodes : nullptr; node; node = node->ai_next) {
    std::string text = addressText(node->ai_addr);
    auto& list = node->ai_family == AF_INET ? v4 : v6;
    if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
  }
  ares_freeaddrinfo(info);
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty())
    out->value = std::unexpected(std::string("no address"));
  else
    out->value = std::move(v4);
}

void onNameServers(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  if (status != ARES_SUCCESS) {
    out->value = std::unexpected(aresError(status));
    return;
  }
  hostent* host = nullptr;
  if (int rc = ares_parse_ns_reply(abuf, alen, &host); rc != ARES_SUCCESS) {
    out->value = std::unexpected(aresError(rc));
    return;
  }
  std::vector<std::string> names;
  for (char** alias = host->h_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
  ares_free_hostent(host);
  if (names.empty())
    out->value = std::unexpected(std::string("no name server"));
  else
    out->value = std::move(names);
}

void onHost(void* arg, int status, int, hostent* host) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  if (status != ARES_SUCCESS) {
    out->value = std::unexpected(aresError(status));
    return;
  }
  std::vector<std::string> names;
  if (host->h_name) names.emplace_back(host->h_name);
  for (char** alias = host->h_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
  if (names.empty())
    out->value = std::unexpected(std::string("no name"));
  else
    out->value = std::move(names);
}

// Runs one lookup that `start` sends on a fresh channel; errors name the lookup.
template <class Start>
std::expected<std::vector<std::string>, std::string> lookup(const std::string& what, Start start) {
  auto channel = openChannel();
  if (!channel) return std::unexpected(channel.error());
  Outcome out;
  start(channel->get(), &out);
  wait(channel->get());
  if (!out.done) return std::unexpected("lookup " + what + ": no answer");
  if (!out.value) return std::unexpected("lookup " + what + ": " + out.value.error());
  return out.value;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> LookupNS(const std::string& name) {
  return lookup(name, [&](ares_channel c, Outcome* out) {
    ares_query(c, name.c_str(), ns_c_in, ns_t_ns, onNameServers, out);
  });
}

std::expected<std::vector<std::string>, std::string> LookupHost(const std::string& name) {
  return lookup(name, [&](ares_channel c, Outcome* out) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No reordering by preferred source address: that would probe routes.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(c, name.c_str(), nullptr, &hints, onAddresses, out);
  });
}

std::expected<std::vector<std::string>, std::string> LookupAddr(const std::string& address) {
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return lookup(address, [&](ares_channel c, Outcome* out) {
      ares_gethostbyaddr(c, &v4, sizeof v4, AF_INET, onHost, out);
    });
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
    return lookup(address, [&](ares_channel c, Outcome* out) {
      ares_gethostbyaddr(c, &v6, sizeof v6, AF_INET6, onHost, out);
    });
  return std::unexpected("lookup " + address + ": not an IP address");
}

}  // namespace platform
