// The machinery below the resolver's lookups, used by its own files only:
// the resolver's state for the process (one c-ares channel per source,
// shared by every thread, and the answers shared while a SharedAnswers
// lives), the turns in which a waiting thread drives a channel, and the
// callbacks that turn c-ares answers into lookup results.
//
// c-ares channels are not thread-safe, so every call on one holds its
// mutex; yet the lookups of several threads are in flight on it together.
// A thread whose lookup is pending drives the channel (poll without the
// lock, then ares_process_fd) when no other thread does, until its own
// lookup has called back; the others wait for the driver's progress. One
// channel instead of one per thread: a channel holds some 70 KiB of tables.
#pragma once

#include <ares.h>

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/resolver.h"

namespace platform::dns {

// Where a channel looks: as the system is set up (or only at the server of
// RERUZAVAZAD_NAMESERVER), or only in the hosts file.
enum class Source { System, HostsFile };

struct ChannelDeleter {
  void operator()(ares_channel c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

// The eventfd that wakes a channel's driver; closed with its owner.
struct WakeFd {
  int fd = -1;
  WakeFd() = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd();
};

// The outcome a callback leaves behind: the answer or the error.
struct Outcome {
  bool done = false;
  LookupResult value = std::unexpected(LookupError{"no answer"});
  size_t* ended = nullptr;  // counts the lookups of the channel that called back
};

struct Asked;

// One channel and what the threads that share it need.
struct SharedChannel {
  explicit SharedChannel(Source from) : source(from) {}
  // Ends every lookup still in flight (they fail as cancelled), waits for
  // the threads that wait on the channel to leave it, and closes it.
  ~SharedChannel();
  SharedChannel(const SharedChannel&) = delete;
  SharedChannel& operator=(const SharedChannel&) = delete;

  const Source source;
  std::mutex mutex;
  std::condition_variable progressed;
  Channel channel;
  std::string setting;  // the name-server setting the channel was made for
  bool noSearchList = false;
  bool driving = false;
  bool closing = false;  // no lookup starts any more
  size_t inFlight = 0;
  size_t waiting = 0;  // threads in Await
  size_t ended = 0;    // lookups called back, ever
  // What the driver waits on; a lookup that starts on another socket wakes
  // it through the eventfd so that it watches that one too.
  int watchedBits = 0;
  ares_socket_t watched[ARES_GETSOCK_MAXNUM] = {};
  WakeFd wake;
  // Lookups whose answer is shared, still in flight, by its key.
  std::map<std::string, std::shared_ptr<Asked>> asking;
};

// Address answers shared between the threads while a SharedAnswers lives,
// by name server and name in its absolute form. A failure is kept only when
// the DNS answered it, and is given only for the spelling that was asked,
// as its text names that spelling.
struct Remembered {
  LookupResult result;
  std::string asked;
};
struct Answers {
  std::mutex mutex;
  std::optional<std::map<std::string, Remembered>> shared;  // while a SharedAnswers lives
};

// The c-ares library, initialised while it lives.
struct Library {
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  int status;  // what the initialisation returned
};

// The resolver's state for the process: made at its first lookup, closed
// when the process ends. Lock order: a channel's mutex before the answers'.
// Members end in reverse order: the channels first, whose last callbacks
// keep answers, then the answers, then the library.
struct Resolver {
  Library library;
  Answers answers;
  SharedChannel system{Source::System};
  SharedChannel hostsFile{Source::HostsFile};
};
Resolver& TheResolver();
SharedChannel& ChannelFor(Source source);

std::unexpected<LookupError> Failure(int status);
std::unexpected<LookupError> Indefinite(std::string text);
// An error names the lookup it ends.
LookupResult Named(const std::string& what, LookupResult result);

// Makes the channel, and makes it anew when the name-server setting has
// changed and no lookup is in flight on the old one. With the lock held.
std::expected<ares_channel, std::string> ReadyChannel(SharedChannel& s);

// One turn of driving: waits for the channel's sockets or a wake-up without
// the lock, then lets c-ares read what arrived and handle its time-outs,
// which calls back the lookups that ended. False when nothing is pending on
// the channel, so that waiting would never end.
bool DriveOnce(SharedChannel& s, std::unique_lock<std::mutex>& lock);

// Ends the driver's wait on the channel's sockets at once.
void Poke(const SharedChannel& s);

// A lookup just started on another socket than the driver watches: the
// driver must watch that one too. With the lock held.
void WakeDriver(SharedChannel& s, ares_channel channel);

// Waits, driving the channel when no other thread does, until `done()`
// holds or nothing is pending any more. With the lock held.
template <class Done>
void Await(SharedChannel& s, std::unique_lock<std::mutex>& lock, Done done) {
  ++s.waiting;
  bool stuck = false;
  while (!done() && !stuck) {
    if (s.driving) {
      s.progressed.wait(lock);
      continue;
    }
    s.driving = true;
    while (!done() && !stuck) {
      size_t before = s.ended;
      stuck = !DriveOnce(s, lock);
      // Other threads' lookups may have ended, or this one: then the
      // driving is free when they get the lock.
      if (s.ended != before || done() || stuck) s.progressed.notify_all();
    }
    s.driving = false;
  }
  --s.waiting;
  if (s.closing) s.progressed.notify_all();  // the channel's end waits for the last one
}

// Marks the lookup called back.
void Finish(Outcome* out);

// Starts the lookup of the IPv4 and IPv6 addresses of `name`.
void AskAddresses(ares_channel channel, const std::string& name, ares_addrinfo_callback callback, void* arg);
// The callback of AskAddresses for an Outcome.
void OnAddresses(void* arg, int status, int timeouts, ares_addrinfo* info);

// Runs one lookup that `start` sends on the channel of `source`; errors
// name the lookup.
template <class Start>
LookupResult Lookup(const std::string& what, Start start, Source source = Source::System) {
  SharedChannel& s = ChannelFor(source);
  std::unique_lock lock(s.mutex);
  auto channel = ReadyChannel(s);
  if (!channel) return Indefinite(channel.error());
  Outcome out;
  out.ended = &s.ended;
  ++s.inFlight;
  start(*channel, &out);
  WakeDriver(s, *channel);
  Await(s, lock, [&] { return out.done; });
  --s.inFlight;
  lock.unlock();
  if (!out.done) return Indefinite("lookup " + what + ": no answer");
  return Named(what, std::move(out.value));
}

}  // namespace platform::dns
