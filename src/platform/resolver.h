// DNS lookups through c-ares: name servers of a name, the addresses of a
// name, the names of an address. By default the system's resolver
// configuration and hosts file; RERUZAVAZAD_NAMESERVER ("address:port")
// sends every lookup to that one server instead. Every lookup has a time
// limit of a few seconds, so a dead server costs seconds, not minutes.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// A failed lookup. `definite` when the DNS answered that the name, or the
// record asked for, does not exist; a time-out, a server failure, a refusal
// or no reachable server says nothing about the name.
struct LookupError {
  std::string text;
  bool definite = false;
};
using LookupResult = std::expected<std::vector<std::string>, LookupError>;

// The RERUZAVAZAD_NAMESERVER setting; empty when unset.
std::string NameServerSetting();

// Checks a name-server setting: empty (the system's configuration), or an IP
// address and a port in 1-65535 ("192.0.2.53:53", "[2001:db8::53]:53").
// The error names the value.
std::expected<void, std::string> CheckNameServer(const std::string& value);

// Name servers of `name` (write it absolute, "com."). No name server is an error.
LookupResult LookupNS(const std::string& name);

// IPv4 then IPv6 addresses of `name` in their standard text form (dotted
// decimal; IPv6 compressed), each family in the order the answer gave it.
// An address literal is returned as it is. No address is an error. Without
// a name server of its own the hosts file answers the absolute form
// ("name.") as well as the relative one.
LookupResult LookupHost(const std::string& name);

// While one lives, address lookups (LookupHost) of every thread share their
// answers: a name asked twice, by a probe's connection and then by its name
// check, is asked of the DNS once. Answers and the DNS's definite "no" are
// kept; a lookup that got no answer is asked again. A relative name shares
// the answer of its absolute form only where no search list applies. Make
// one for a stretch of work that wants the same answer for the same name.
class SharedAnswers {
 public:
  SharedAnswers();
  ~SharedAnswers();
  SharedAnswers(const SharedAnswers&) = delete;
  SharedAnswers& operator=(const SharedAnswers&) = delete;

 private:
  bool owner_ = false;
};

// Asks the DNS for the addresses of `names`, in their order, a few at a
// time on a thread of its own, while a SharedAnswers lives: the LookupHost
// of such a name finds its answer among the shared ones, or waits for the
// lookup in flight instead of asking again. Names the sharing does not
// cover (a search list applies; an absolute name, which the hosts file
// answers first) are left to LookupHost. The destructor asks no more and
// leaves what is in flight to whoever looks those names up.
class AskingAhead {
 public:
  explicit AskingAhead(std::vector<std::string> names);
  ~AskingAhead();
  AskingAhead(const AskingAhead&) = delete;
  AskingAhead& operator=(const AskingAhead&) = delete;

 private:
  static constexpr size_t kAskedAtOnce = 16;
  bool askOne(const std::string& name);  // false: ask no more
  void askMore();
  void run();

  std::vector<std::string> names_;
  size_t next_ = 0;
  size_t started_ = 0;
  // Counted by the callbacks, which may run after this object is gone.
  std::shared_ptr<size_t> ended_ = std::make_shared<size_t>(0);
  bool stopping_ = false;  // under the channel's lock
  std::thread thread_;
};

// Host names of an address (reverse lookup). No name is an error.
LookupResult LookupAddr(const std::string& address);

}  // namespace platform
