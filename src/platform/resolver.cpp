/*
 * Runs name-server and reverse lookups through c-ares, and reads and checks the name-server
 * setting. Both lookups hand dns::Lookup a lambda that starts the query on the locked channel. The
 * matching callback fills the caller's Outcome, and dns::Lookup waits for that and puts the
 * lookup's name into an error. Both callbacks call dns::Finish first, so that the waiting thread
 * is released on failure as well as on success.
 */
#include "platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <arpa/nameser.h>

#include <cstdlib>

#include "platform/resolver_channel.h"

namespace platform {

namespace {

using dns::Outcome;

void onNameServers(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* out = static_cast<Outcome*>(arg);
  dns::Finish(out);
  if (status != ARES_SUCCESS) {
    out->value = dns::Failure(status);
    return;
  }
  // c-ares builds the hostent from the raw reply and lists the name servers as its aliases. The
  // names are copied out before it is freed.
  hostent* host = nullptr;
  if (int rc = ares_parse_ns_reply(abuf, alen, &host); rc != ARES_SUCCESS) {
    out->value = dns::Failure(rc);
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
  dns::Finish(out);
  if (status != ARES_SUCCESS) {
    out->value = dns::Failure(status);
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

}  // namespace

// A variable set to nothing reads the same as an unset one.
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
  // The last colon splits off the port because an IPv6 address has colons of its own: "[::1]:53"
  // gives "[::1]" and "53".
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return invalid();
  std::string host = value.substr(0, colon);
  std::string port = value.substr(colon + 1);
  // Digits only, and at most five, keep std::stoi from throwing; 99999 still converts and fails
  // the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return invalid();
  if (int number = std::stoi(port); number < 1 || number > 65535) return invalid();
  in_addr v4{};
  in6_addr v6{};
  // inet_pton takes no brackets, so they are stripped first. An IPv6 address without them is
  // refused: "::1:53" leaves "::1", which is then tried as IPv4.
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed ? inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1
                : inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return {};
  return invalid();
}

LookupResult LookupNS(const std::string& name) {
  return dns::Lookup(name, [&](ares_channel c, Outcome* out) {
    ares_query(c, name.c_str(), ns_c_in, ns_t_ns, onNameServers, out);
  });
}

LookupResult LookupAddr(const std::string& address) {
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return dns::Lookup(address, [&](ares_channel c, Outcome* out) {
      ares_gethostbyaddr(c, &v4, sizeof v4, AF_INET, onHost, out);
    });
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
    return dns::Lookup(address, [&](ares_channel c, Outcome* out) {
      ares_gethostbyaddr(c, &v6, sizeof v6, AF_INET6, onHost, out);
    });
  return std::unexpected(LookupError{"lookup " + address + ": not an IP address", true});
}

}  // namespace platform
