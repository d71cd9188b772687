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

// The outcome a callback leaves behind: the answer or the error.
struct Outcome {
  bool done = false;
  LookupResult value = std::unexpected(LookupError{"no answer"});
};

std::string aresError(int status) { return ares_strerror(status); }

// Only an answer of the DNS is evidence that a name or record does not
// exist; a malformed name never resolves either.
bool definite(int status) { return status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_EBADNAME; }

std::unexpected<LookupError> failure(int status) {
  return std::unexpected(LookupError{aresError(status), definite(status)});
}

std::unexpected<LookupError> indefinite(std::string text) { return std::unexpected(LookupError{std::move(text)}); }

// Where a channel looks: as the system is set up (or only at the server of
// RERUZAVAZAD_NAMESERVER), or only in the hosts file.
enum class Source { System, HostsFile };

std::expected<Channel, std::string> openChannel(Source source) {
  static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
  if (initialised != ARES_SUCCESS) return std::unexpected("resolver: " + aresError(initialised));

  std::string setting = NameServerSetting();
  bool fixed = source == Source::System && !setting.empty();
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  opts.timeout = kTimeoutMs;
  opts.tries = kTries;
  char dnsOnly[] = "b";
  char filesOnly[] = "f";
  if (fixed) {
    // The chosen server answers everything: no hosts file, no search list.
    opts.lookups = dnsOnly;
    opts.ndomains = 0;
    opts.domains = nullptr;
    mask |= ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
  } else if (source == Source::HostsFile) {
    opts.lookups = filesOnly;
    mask |= ARES_OPT_LOOKUPS;
  }
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &opts, mask); rc != ARES_SUCCESS)
    return std::unexpected("resolver: " + aresError(rc));
  Channel channel(raw);
  if (fixed) {
    if (auto valid = CheckNameServer(setting); !valid) return std::unexpected("resolver: " + valid.error());
    if (int rc = ares_set_servers_ports_csv(raw, setting.c_str()); rc != ARES_SUCCESS)
      return std::unexpected("resolver: name server \"" + setting + "\" of RERUZAVAZAD_NAMESERVER: " + aresError(rc));
  }
  return channel;
}

// Drives the channel until the lookup has called back (`done`); c-ares's own
// time limits end a lookup that gets no answer.
void wait(ares_channel channel, const bool& done) {
  while (!done) {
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
    out->value = failure(status);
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
    out->value = std::unexpected(LookupError{"no address", true});
  else
    out->value = std::move(v4);
}

void onNameServers(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  if (status != ARES_SUCCESS) {
    out->value = failure(status);
    return;
  }
  hostent* host = nullptr;
  if (int rc = ares_parse_ns_reply(abuf, alen, &host); rc != ARES_SUCCESS) {
    out->value = failure(rc);
    return;
  }
  std::vector<std::string> names;
  for (char** alias = host->h_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
  ares_free_hostent(host);
  if (names.empty())
    out->value = std::unexpected(LookupError{"no name server", true});
  else
    out->value = std::move(names);
}

void onHost(void* arg, int status, int, hostent* host) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  if (status != ARES_SUCCESS) {
    out->value = failure(status);
    return;
  }
  std::vector<std::string> names;
  if (host->h_name) names.emplace_back(host->h_name);
  for (char** alias = host->h_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
  if (names.empty())
    out->value = std::unexpected(LookupError{"no name", true});
  else
    out->value = std::move(names);
}

// The channel of this thread for `source`. Making one reads the system's
// resolver files, so each thread keeps its own (c-ares channels must not be
// shared between threads) for the life of the process, and makes a new one
// only when the name-server setting has changed since.
std::expected<ares_channel, std::string> channelFor(Source source) {
  struct Kept {
    Channel channel;
    std::string setting;
  };
  thread_local Kept kept[2];
  Kept& mine = kept[source == Source::System ? 0 : 1];
  std::string setting = NameServerSetting();
  if (!mine.channel || mine.setting != setting) {
    auto made = openChannel(source);
    if (!made) return std::unexpected(made.error());
    mine = Kept{std::move(*made), setting};
  }
  return mine.channel.get();
}

// Runs one lookup that `start` sends; errors name the lookup.
template <class Start>
LookupResult lookup(const std::string& what, Start start, Source source = Source::System) {
  auto channel = channelFor(source);
  if (!channel) return indefinite(channel.error());
  Outcome out;
  start(*channel, &out);
  wait(*channel, out.done);
  if (!out.done) return indefinite("lookup " + what + ": no answer");
  if (!out.value) {
    LookupError error = out.value.error();
    error.text = "lookup " + what + ": " + error.text;
    return std::unexpected(error);
  }
  return out.value;
}

LookupResult addresses(const std::string& name, Source source) {
  return lookup(
      name,
      [&](ares_channel c, Outcome* out) {
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // No reordering by preferred source address: that would probe
        // routes. CARES_HOSTS, when set, names the hosts file.
        hints.ai_flags = ARES_AI_NOSORT | ARES_AI_ENVHOSTS;
        ares_getaddrinfo(c, name.c_str(), nullptr, &hints, onAddresses, out);
      },
      source);
}

}  // namespace

std::string NameServerSetting() {
  const char* value = std::getenv("RERUZAVAZAD_NAMESERVER");
  return value ? value : "";
}

std::expected<void, std::string> CheckNameServer(const std::string& value) {
  if (value.empty()) return {};
  auto invalid = [&] {
    return std::unexpected("RERUZAVAZAD_NAMESERVER \"" + value +
                           "\" is not an IP address and a port in 1-65535 (such as 127.0.0.1:53 or [::1]:53)");
  };
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return invalid();
  std::string host = value.substr(0, colon);
  std::string port = value.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return invalid();
  if (int number = std::stoi(port); number < 1 || number > 65535) return invalid();
  in_addr v4{};
  in6_addr v6{};
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed ? inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1
                : inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return {};
  return invalid();
}

LookupResult LookupNS(const std::string& name) {
  return lookup(name, [&](ares_channel c, Outcome* out) {
    ares_query(c, name.c_str(), ns_c_in, ns_t_ns, onNameServers, out);
  });
}

LookupResult LookupHost(const std::string& name) {
  // c-ares matches only the relative form against the hosts file, while the
  // system (and the probe's own connection) finds "name" there either way.
  if (NameServerSetting().empty() && name.size() > 1 && name.back() == '.') {
    auto listed = addresses(name.substr(0, name.size() - 1), Source::HostsFile);
    if (listed) return listed;
  }
  return addresses(name, Source::System);
}

LookupResult LookupAddr(const std::string& address) {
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
  return std::unexpected(LookupError{"lookup " + address + ": not an IP address", true});
}

}  // namespace platform
