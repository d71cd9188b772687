#include "platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <arpa/nameser.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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
  size_t* ended = nullptr;  // counts the lookups of the channel that called back
};

// Marks the lookup called back.
void finish(Outcome* out) {
  out->done = true;
  if (out->ended) ++*out->ended;
}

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
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
  opts.timeout = kTimeoutMs;
  opts.tries = kTries;
  // The socket to a server stays open between lookups: a run asks hundreds.
  opts.flags = ARES_FLAG_STAYOPEN;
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
  finish(out);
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
  finish(out);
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
  finish(out);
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

// Whether a relative name is asked of the DNS exactly as its absolute form:
// no search list applies (none configured, or the name server of
// RERUZAVAZAD_NAMESERVER answers everything as it is).
bool noSearchList(ares_channel channel, Source source) {
  if (source == Source::System && !NameServerSetting().empty()) return true;
  ares_options opts{};
  int mask = 0;
  if (ares_save_options(channel, &opts, &mask) != ARES_SUCCESS) return false;
  bool none = opts.ndomains == 0;
  ares_destroy_options(&opts);
  return none;
}

struct Asked;

// One channel per source for the whole process, shared by every thread.
// c-ares channels are not thread-safe, so every call on one holds its
// mutex; yet the lookups of several threads are in flight on it together.
// A thread whose lookup is pending drives the channel (poll without the
// lock, then ares_process_fd) when no other thread does, until its own
// lookup has called back; the others wait for the driver's progress. One
// channel instead of one per thread: a channel holds some 70 KiB of tables.
struct Shared {
  std::mutex mutex;
  std::condition_variable progressed;
  Channel channel;
  std::string setting;
  bool noSearchList = false;
  bool driving = false;
  size_t inFlight = 0;
  size_t ended = 0;  // lookups called back, ever
  // What the driver waits on; a lookup that starts on another socket wakes
  // it through the eventfd so that it watches that one too.
  int watchedBits = 0;
  ares_socket_t watched[ARES_GETSOCK_MAXNUM] = {};
  int wake = -1;
  // Lookups whose answer is shared, still in flight, by its key.
  std::map<std::string, std::shared_ptr<Asked>> asking;
};

// The channel's sockets and what is awaited on each.
int socketsOf(ares_channel channel, ares_socket_t (&socks)[ARES_GETSOCK_MAXNUM]) {
  return ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
}

bool sameSockets(const Shared& s, int bits, const ares_socket_t (&socks)[ARES_GETSOCK_MAXNUM]) {
  if (bits != s.watchedBits) return false;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i)
    if ((ARES_GETSOCK_READABLE(bits, i) || ARES_GETSOCK_WRITABLE(bits, i)) && socks[i] != s.watched[i]) return false;
  return true;
}

Shared& sharedFor(Source source) {
  // Never destroyed: a process that ends while a worker's lookup is in
  // flight must not pull the channel from under it.
  static Shared* shared = new Shared[2];
  return shared[source == Source::System ? 0 : 1];
}

// Makes the channel, and makes it anew when the name-server setting has
// changed and no lookup is in flight on the old one. With the lock held.
std::expected<ares_channel, std::string> readyChannel(Shared& s, Source source) {
  std::string setting = NameServerSetting();
  if (s.channel && (s.setting == setting || s.inFlight > 0)) return s.channel.get();
  auto made = openChannel(source);
  if (!made) return std::unexpected(made.error());
  if (s.wake < 0) s.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.wake < 0) return std::unexpected(std::string("resolver: ") + std::strerror(errno));
  s.noSearchList = noSearchList(made->get(), source);
  s.channel = std::move(*made);
  s.setting = setting;
  return s.channel.get();
}

// One turn of driving: waits for the channel's sockets or a wake-up without
// the lock, then lets c-ares read what arrived and handle its time-outs,
// which calls back the lookups that ended. False when nothing is pending on
// the channel, so that waiting would never end.
bool driveOnce(Shared& s, std::unique_lock<std::mutex>& lock) {
  ares_channel channel = s.channel.get();
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  int bits = socketsOf(channel, socks);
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
  if (count == 0 && !left) return false;
  int ms = left ? static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000) : 1000;
  fds[count] = pollfd{s.wake, POLLIN, 0};
  lock.unlock();
  int ready = poll(fds, count + 1, ms);
  lock.lock();
  if (fds[count].revents & POLLIN) {
    uint64_t drained = 0;
    (void)!read(s.wake, &drained, sizeof drained);
  }
  if (ready <= 0) {
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    return true;
  }
  for (int i = 0; i < count; ++i) {
    ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
    ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
    if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
  }
  return true;
}

// Waits, driving the channel when no other thread does, until `done()`
// holds or nothing is pending any more. With the lock held.
template <class Done>
void await(Shared& s, std::unique_lock<std::mutex>& lock, Done done) {
  bool stuck = false;
  while (!done() && !stuck) {
    if (s.driving) {
      s.progressed.wait(lock);
      continue;
    }
    s.driving = true;
    while (!done() && !stuck) {
      size_t before = s.ended;
      stuck = !driveOnce(s, lock);
      // Other threads' lookups may have ended, or this one: then the
      // driving is free when they get the lock.
      if (s.ended != before || done() || stuck) s.progressed.notify_all();
    }
    s.driving = false;
  }
}

// Ends the driver's wait on the channel's sockets at once.
void poke(const Shared& s) {
  if (s.wake < 0) return;
  uint64_t one = 1;
  (void)!write(s.wake, &one, sizeof one);
}

// A lookup just started on another socket than the driver watches: the
// driver must watch that one too. With the lock held.
void wakeDriver(Shared& s, ares_channel channel) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  if (s.driving && !sameSockets(s, socketsOf(channel, socks), socks)) poke(s);
}

// Address answers shared between the threads while a SharedAnswers lives,
// by name server and name in its absolute form. A failure is kept only when
// the DNS answered it, and is given only for the spelling that was asked,
// as its text names that spelling.
struct Remembered {
  LookupResult result;
  std::string asked;
};
std::mutex sharedMutex;
std::map<std::string, Remembered>* shared = nullptr;

// The key of `name`'s answer, or nothing when answers are not shared or the
// relative spelling may be asked differently (a search list applies).
std::optional<std::string> sharedKey(const std::string& name) {
  {
    std::lock_guard lock(sharedMutex);
    if (!shared) return std::nullopt;
  }
  std::string absolute = name;
  if (absolute.empty() || absolute.back() != '.') {
    Shared& system = sharedFor(Source::System);
    std::lock_guard lock(system.mutex);
    if (!readyChannel(system, Source::System) || !system.noSearchList) return std::nullopt;
    absolute += '.';
  }
  return NameServerSetting() + '\n' + absolute;
}

std::optional<LookupResult> recall(const std::string& key, const std::string& name) {
  std::lock_guard lock(sharedMutex);
  if (!shared) return std::nullopt;
  auto found = shared->find(key);
  if (found == shared->end()) return std::nullopt;
  if (!found->second.result && found->second.asked != name) return std::nullopt;
  return found->second.result;
}

void keep(const std::string& key, const std::string& name, const LookupResult& result) {
  if (!result && !result.error().definite) return;  // asked again: the server may answer next time
  std::lock_guard lock(sharedMutex);
  if (shared) (*shared)[key] = Remembered{result, name};
}

// An error names the lookup it ends.
LookupResult named(const std::string& what, LookupResult result) {
  if (!result) result.error().text = "lookup " + what + ": " + result.error().text;
  return result;
}

// Runs one lookup that `start` sends; errors name the lookup.
template <class Start>
LookupResult lookup(const std::string& what, Start start, Source source = Source::System) {
  Shared& s = sharedFor(source);
  std::unique_lock lock(s.mutex);
  auto channel = readyChannel(s, source);
  if (!channel) return indefinite(channel.error());
  Outcome out;
  out.ended = &s.ended;
  ++s.inFlight;
  start(*channel, &out);
  wakeDriver(s, *channel);
  await(s, lock, [&] { return out.done; });
  --s.inFlight;
  lock.unlock();
  if (!out.done) return indefinite("lookup " + what + ": no answer");
  return named(what, std::move(out.value));
}

// Starts the lookup of the IPv4 and IPv6 addresses of `name`.
void askAddresses(ares_channel channel, const std::string& name, ares_addrinfo_callback callback, void* arg) {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No reordering by preferred source address: that would probe routes.
  // CARES_HOSTS, when set, names the hosts file.
  hints.ai_flags = ARES_AI_NOSORT | ARES_AI_ENVHOSTS;
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, callback, arg);
}

LookupResult addresses(const std::string& name, Source source) {
  return lookup(
      name, [&](ares_channel c, Outcome* out) { askAddresses(c, name, onAddresses, out); }, source);
}

// A lookup whose answer is shared, in flight: a second question for the
// same answer waits for it instead of asking again. Its answer goes among
// the shared ones when it comes.
struct Asked {
  Outcome out;
  std::string key;
  std::string name;
  std::shared_ptr<size_t> ended;  // counts the lookups of an AskingAhead that ended
};

void onAsked(void* arg, int status, int timeouts, ares_addrinfo* info) {
  auto* asked = static_cast<Asked*>(arg);
  onAddresses(&asked->out, status, timeouts, info);
  keep(asked->key, asked->name, named(asked->name, asked->out.value));
  if (asked->ended) ++*asked->ended;
  Shared& s = sharedFor(Source::System);
  --s.inFlight;
  const std::string key = asked->key;
  s.asking.erase(key);  // last: it may hold the last reference to `asked`
}

// Whether the lookup of `name` goes straight to the system's channel, where
// a shared lookup runs: without a name server of its own, an absolute name
// is looked for in the hosts file first.
bool straightToSystem(const std::string& name) {
  return !name.empty() && (name.back() != '.' || !NameServerSetting().empty());
}

// The lookup in flight for `key`, or a new one of `name`. With the lock held.
std::shared_ptr<Asked> askShared(Shared& s, ares_channel channel, const std::string& key, const std::string& name,
                                 std::shared_ptr<size_t> ended = nullptr) {
  if (auto found = s.asking.find(key); found != s.asking.end()) return found->second;
  auto asked = std::make_shared<Asked>(Asked{Outcome{}, key, name, std::move(ended)});
  asked->out.ended = &s.ended;
  s.asking[key] = asked;
  ++s.inFlight;
  askAddresses(channel, name, onAsked, asked.get());
  wakeDriver(s, channel);
  return asked;
}

// The addresses of `name`, whose answer is shared under `key`: asked, or
// the answer of the same question in flight. Its error names `name`.
LookupResult sharedLookup(const std::string& key, const std::string& name) {
  Shared& s = sharedFor(Source::System);
  std::unique_lock lock(s.mutex);
  // Answers are kept under this lock: one may have come since the first look.
  if (auto known = recall(key, name)) return *known;
  auto channel = readyChannel(s, Source::System);
  if (!channel) return indefinite(channel.error());
  std::shared_ptr<Asked> asked = askShared(s, *channel, key, name);
  await(s, lock, [&] { return asked->out.done; });
  if (!asked->out.done) return indefinite("lookup " + name + ": no answer");
  return named(name, asked->out.value);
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

namespace {

LookupResult lookupHost(const std::string& name) {
  // c-ares matches only the relative form against the hosts file, while the
  // system (and the probe's own connection) finds "name" there either way.
  if (NameServerSetting().empty() && name.size() > 1 && name.back() == '.') {
    auto listed = addresses(name.substr(0, name.size() - 1), Source::HostsFile);
    if (listed) return listed;
  }
  return addresses(name, Source::System);
}

}  // namespace

LookupResult LookupHost(const std::string& name) {
  auto key = sharedKey(name);
  if (!key) return lookupHost(name);
  if (auto known = recall(*key, name)) return *known;
  if (straightToSystem(name)) return sharedLookup(*key, name);
  LookupResult result = lookupHost(name);
  keep(*key, name, result);
  return result;
}

SharedAnswers::SharedAnswers() {
  std::lock_guard lock(sharedMutex);
  if (shared) return;  // an enclosing one shares already
  shared = new std::map<std::string, Remembered>();
  owner_ = true;
}

SharedAnswers::~SharedAnswers() {
  if (!owner_) return;
  std::lock_guard lock(sharedMutex);
  delete shared;
  shared = nullptr;
}

AskingAhead::AskingAhead(std::vector<std::string> names) : names_(std::move(names)) {
  // The first few are in flight before the caller's threads ask for them.
  askMore();
  if (started_ > 0 || next_ < names_.size()) thread_ = std::thread([this] { run(); });
}

AskingAhead::~AskingAhead() {
  Shared& s = sharedFor(Source::System);
  {
    std::lock_guard lock(s.mutex);
    stopping_ = true;
    poke(s);  // a driving run() sees it
  }
  s.progressed.notify_all();
  // Lookups still in flight stay among the asked ones: a LookupHost of
  // their name waits for them, whoever drives the channel then.
  if (thread_.joinable()) thread_.join();
}

bool AskingAhead::askOne(const std::string& name) {
  if (!straightToSystem(name)) return true;  // LookupHost asks the hosts file first
  auto key = sharedKey(name);
  if (!key) return false;  // answers are not shared: asking ahead is of no use
  Shared& s = sharedFor(Source::System);
  std::lock_guard lock(s.mutex);
  if (s.asking.contains(*key) || recall(*key, name)) return true;
  auto channel = readyChannel(s, Source::System);
  if (!channel) return false;
  askShared(s, *channel, *key, name, ended_);
  ++started_;
  return true;
}

void AskingAhead::askMore() {
  Shared& s = sharedFor(Source::System);
  while (next_ < names_.size()) {
    {
      std::lock_guard lock(s.mutex);
      if (stopping_ || started_ - *ended_ >= kAskedAtOnce) return;
    }
    if (!askOne(names_[next_++])) next_ = names_.size();
  }
}

void AskingAhead::run() {
  Shared& s = sharedFor(Source::System);
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      size_t before = *ended_;
      if (before == started_ && (next_ >= names_.size() || stopping_)) return;
      await(s, lock, [&] { return *ended_ != before || stopping_; });
      if (stopping_) return;
    }
    askMore();
  }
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
