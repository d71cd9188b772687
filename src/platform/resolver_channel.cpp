/*
 * Makes the c-ares channels, drives their sockets and turns replies into lookup results. A lookup
 * gets its channel from ReadyChannel under the channel's lock, starts its query, and calls
 * WakeDriver in case another thread is already polling. DriveOnce then polls without the lock and
 * processes with it, and c-ares calls back from there with the lock held. The callbacks record
 * their result in an Outcome and count it through Finish, which is how waiting threads learn of
 * progress.
 */
#include "platform/resolver_channel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::dns {

namespace {

// One try waits this long, the second twice as long: about five seconds in
// all before a dead server is given up.
constexpr int kTimeoutMs = 1500;
constexpr int kTries = 2;

std::string aresError(int status) { return ares_strerror(status); }

// Only an answer of the DNS is evidence that a name or record does not
// exist; a malformed name never resolves either.
bool definite(int status) { return status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_EBADNAME; }

std::expected<Channel, std::string> openChannel(Source source) {
  if (int status = TheResolver().library.status; status != ARES_SUCCESS)
    return std::unexpected("resolver: " + aresError(status));

  std::string setting = NameServerSetting();
  bool fixed = source == Source::System && !setting.empty();
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
  opts.timeout = kTimeoutMs;
  opts.tries = kTries;
  // The socket to a server stays open between lookups: a run asks hundreds.
  opts.flags = ARES_FLAG_STAYOPEN;
  // The lookups option is a plain char*, which a string literal does not convert to, hence the
  // local arrays. They must live until ares_init_options has run.
  char dnsOnly[] = "b";
  char filesOnly[] = "f";
  if (fixed) {
    // The chosen server answers everything: no hosts file, no search list.
    opts.lookups = dnsOnly;
    // An empty list counts only together with ARES_OPT_DOMAINS in the mask; without that bit
    // c-ares would take the search list from the system's configuration.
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
  // Owned from here on, so that the error returns below destroy the channel.
  Channel channel(raw);
  if (fixed) {
    if (auto valid = CheckNameServer(setting); !valid) return std::unexpected("resolver: " + valid.error());
    if (int rc = ares_set_servers_ports_csv(raw, setting.c_str()); rc != ARES_SUCCESS)
      return std::unexpected("resolver: name server \"" + setting + "\" of RERUZAVAZAD_NAMESERVER: " + aresError(rc));
  }
  return channel;
}

// Whether a relative name is asked of the DNS exactly as its absolute form:
// no search list applies (none configured, or the name server of
// RERUZAVAZAD_NAMESERVER answers everything as it is).
bool noSearchList(ares_channel channel, Source source) {
  if (source == Source::System && !NameServerSetting().empty()) return true;
  ares_options opts{};
  int mask = 0;
  // If the options cannot be read, the answer is false: the relative name is then looked up
  // without sharing, rather than sharing an answer that may belong to another name.
  if (ares_save_options(channel, &opts, &mask) != ARES_SUCCESS) return false;
  bool none = opts.ndomains == 0;
  ares_destroy_options(&opts);
  return none;
}

// The channel's sockets and what is awaited on each.
int socketsOf(ares_channel channel, ares_socket_t (&socks)[ARES_GETSOCK_MAXNUM]) {
  return ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
}

// Compares only the slots that `bits` marks as awaited; c-ares gives the others no meaning.
bool sameSockets(const SharedChannel& s, int bits, const ares_socket_t (&socks)[ARES_GETSOCK_MAXNUM]) {
  if (bits != s.watchedBits) return false;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i)
    if ((ARES_GETSOCK_READABLE(bits, i) || ARES_GETSOCK_WRITABLE(bits, i)) && socks[i] != s.watched[i]) return false;
  return true;
}

// Another address family leaves the text empty, and OnAddresses skips such an entry.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

WakeFd::~WakeFd() {
  if (fd >= 0) close(fd);
}

SharedChannel::~SharedChannel() {
  std::unique_lock lock(mutex);
  // Set before the cancelling, so that ReadyChannel refuses any lookup that would start from now
  // on.
  closing = true;
  // Lookups nobody waits for any more (asked ahead of a run that ended)
  // call back now, and so do those of threads still waiting.
  if (channel) ares_cancel(channel.get());
  // The poke ends the poll of a driving thread, the notification wakes the threads that wait for a
  // driver. The wait below releases the lock so that they can leave Await, whose last step
  // notifies again because `closing` is set. Only then may the members they use be destroyed.
  Poke(*this);
  progressed.notify_all();
  progressed.wait(lock, [this] { return waiting == 0; });
}

Library::Library() : status(ares_library_init(ARES_LIB_INIT_ALL)) {}

// The clean-up is paired with a successful initialisation only; a failed one stays in `status`,
// and openChannel reports it.
Library::~Library() {
  if (status == ARES_SUCCESS) ares_library_cleanup();
}

Resolver& TheResolver() {
  static Resolver resolver;
  return resolver;
}

SharedChannel& ChannelFor(Source source) {
  Resolver& resolver = TheResolver();
  return source == Source::System ? resolver.system : resolver.hostsFile;
}

std::unexpected<LookupError> Failure(int status) {
  return std::unexpected(LookupError{aresError(status), definite(status)});
}

std::unexpected<LookupError> Indefinite(std::string text) { return std::unexpected(LookupError{std::move(text)}); }

// A result that holds names passes through unchanged; the error "no address" for "host." becomes
// "lookup host.: no address".
LookupResult Named(const std::string& what, LookupResult result) {
  if (!result) result.error().text = "lookup " + what + ": " + result.error().text;
  return result;
}

std::expected<ares_channel, std::string> ReadyChannel(SharedChannel& s) {
  if (s.closing) return std::unexpected(std::string("resolver: the process is ending"));
  std::string setting = NameServerSetting();
  // A changed setting does not replace the channel while lookups are in flight, as destroying it
  // would end them. They, and lookups that join them, go on with the old server until the count is
  // back to 0.
  if (s.channel && (s.setting == setting || s.inFlight > 0)) return s.channel.get();
  auto made = openChannel(s.source);
  if (!made) return std::unexpected(made.error());
  // The eventfd is made once and outlives a change of channel. The new channel is stored only
  // after every step that can fail, so an error leaves the previous one in place.
  if (s.wake.fd < 0) s.wake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.wake.fd < 0) return std::unexpected(std::string("resolver: ") + std::strerror(errno));
  s.noSearchList = noSearchList(made->get(), s.source);
  s.channel = std::move(*made);
  s.setting = setting;
  return s.channel.get();
}

bool DriveOnce(SharedChannel& s, std::unique_lock<std::mutex>& lock) {
  ares_channel channel = s.channel.get();
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  int bits = socketsOf(channel, socks);
  // Recorded before the lock is released, so that WakeDriver can tell whether a lookup started
  // during the poll uses a socket that is not watched.
  s.watchedBits = bits;
  std::copy(std::begin(socks), std::end(socks), std::begin(s.watched));
  pollfd fds[ARES_GETSOCK_MAXNUM + 1];
  int count = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events) fds[count++] = pollfd{socks[i], events, 0};
  }
  timeval tv{};
  timeval* left = ares_timeout(channel, nullptr, &tv);
  // No socket and no time-out means that no event could ever end the wait.
  if (count == 0 && !left) return false;
  // Rounded up to whole milliseconds, so that poll does not return just before the deadline with
  // nothing to do: 1 s and 500001 µs give 1501 ms. Without a deadline a turn lasts at most a
  // second.
  int ms = left ? static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000) : 1000;
  // The eventfd takes the slot after the sockets, which is why the array has one more than c-ares
  // can fill.
  fds[count] = pollfd{s.wake.fd, POLLIN, 0};
  lock.unlock();
  int ready = poll(fds, static_cast<nfds_t>(count + 1), ms);
  lock.lock();
  // Reading sets the counter back to 0; otherwise every later poll would return at once.
  if (fds[count].revents & POLLIN) {
    uint64_t drained = 0;
    (void)!read(s.wake.fd, &drained, sizeof drained);
  }
  if (ready <= 0) {
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    return true;
  }
  // When only the eventfd fired, no socket is processed here; the caller's next turn collects the
  // sockets afresh, including a new one.
  for (int i = 0; i < count; ++i) {
    // An error or hang-up counts as readable, so that c-ares reads the socket and finds the
    // failure.
    ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
    ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
    if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
  }
  return true;
}

// The eventfd's counter stays up until it is read, so a poke that comes just before the driver
// enters poll still ends that poll. Before the first channel is made there is no eventfd and
// nobody to wake.
void Poke(const SharedChannel& s) {
  if (s.wake.fd < 0) return;
  uint64_t one = 1;
  (void)!write(s.wake.fd, &one, sizeof one);
}

void WakeDriver(SharedChannel& s, ares_channel channel) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  // With no thread driving there is nothing to wake: whoever drives next reads the sockets itself.
  if (s.driving && !sameSockets(s, socketsOf(channel, socks), socks)) Poke(s);
}

// `done` ends the wait of the lookup's own thread. The channel's count tells a driver in Await
// that some lookup ended, so that it notifies the other threads.
void Finish(Outcome* out) {
  out->done = true;
  if (out->ended) ++*out->ended;
}

void AskAddresses(ares_channel channel, const std::string& name, ares_addrinfo_callback callback, void* arg) {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No reordering by preferred source address: that would probe routes.
  // CARES_HOSTS, when set, names the hosts file.
  hints.ai_flags = ARES_AI_NOSORT | ARES_AI_ENVHOSTS;
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, callback, arg);
}

void OnAddresses(void* arg, int status, int, ares_addrinfo* info) {
  auto* out = static_cast<Outcome*>(arg);
  Finish(out);
  if (status != ARES_SUCCESS) {
    out->value = Failure(status);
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
  // A successful reply without a usable address is a definite failure, so it may be kept among the
  // shared answers.
  if (v4.empty())
    out->value = std::unexpected(LookupError{"no address", true});
  else
    out->value = std::move(v4);
}

}  // namespace platform::dns
