// DNS lookups through c-ares: name servers of a name, the addresses of a
// name, the names of an address. By default the system's resolver
// configuration and hosts file; RERUZAVAZAD_NAMESERVER ("host:port") sends
// every lookup to that one server instead. Every lookup has a time limit of
// a few seconds, so a dead server costs seconds, not minutes.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform {

// Name servers of `name` (write it absolute, "com."). No name server is an error.
std::expected<std::vector<std::string>, std::string> LookupNS(const std::string& name);

// IPv4 then IPv6 addresses of `name` in their standard text form (dotted
// decimal; IPv6 compressed), each family in the order the answer gave it.
// An address literal is returned as it is. No address is an error.
std::expected<std::vector<std::string>, std::string> LookupHost(const std::string& name);

// Host names of an address (reverse lookup). No name is an error.
std::expected<std::vector<std::string>, std::string> LookupAddr(const std::string& address);

}  // namespace platform
