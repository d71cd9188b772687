#include "source/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace source {

namespace {

// Nginx tests a configuration within a second or two; one that holds it
// (an include of a FIFO) must not hold the run.
constexpr std::chrono::seconds kTestLimit{60};

// A port as Nginx reads it: decimal digits, 1 to 65535.
std::optional<int> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

bool hasWord(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether a listen directive (its address and its parameters) makes Nginx
// accept connections to `ip`:`port`; an error when the address cannot be
// interpreted. The forms: a port alone; an address alone (port 80); an
// address and a port, the address IPv4, "*", "[IPv6]" or a host name, which
// Nginx resolves and binds every address of; "unix:" and a path.
std::expected<bool, std::string> listensOn(const std::vector<std::string>& listen, const std::string& ip, int port,
                                           const HostLookup& lookup) {
  const std::string& address = listen.front();
  if (address.starts_with("unix:")) return false;
  std::string host;
  std::string_view portText;
  if (address.starts_with("[")) {
    size_t close = address.find(']');
    if (close == std::string::npos) return std::unexpected("no \"]\" closes the IPv6 address");
    host = address.substr(1, close - 1);
    std::string_view rest = std::string_view(address).substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return std::unexpected("no \":\" after the IPv6 address");
    portText = rest.empty() ? "80" : rest.substr(1);
  } else if (size_t colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    portText = std::string_view(address).substr(colon + 1);
  } else if (portNumber(address)) {
    portText = address;  // every address
  } else {
    host = address;
    portText = "80";
  }
  auto number = portNumber(portText);
  if (!number) return std::unexpected("the port is not a number in 1-65535");
  if (*number != port) return false;
  if (address.starts_with("[")) {
    // An IPv6 socket on every address takes IPv4 connections as well when
    // it is not limited to IPv6.
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::unexpected("not an IPv6 address");
    return IN6_IS_ADDR_UNSPECIFIED(&v6) && hasWord(listen, "ipv6only=off");
  }
  if (host.empty() || host == "*" || host == "0.0.0.0") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host == ip;
  auto addresses = lookup(host);
  if (!addresses) return std::unexpected("the host name does not resolve: " + addresses.error());
  return hasWord(*addresses, ip) || hasWord(*addresses, "0.0.0.0");
}

// The listen directives of a server block, each its address and parameters.
std::vector<std::vector<const configItem*>> listenDirectives(const std::vector<configItem>& items) {
  std::vector<std::vector<const configItem*>> out;
  for (const auto& item : items) {
    if (out.empty() || item.startsDirective() || item.isSection()) out.emplace_back();
    out.back().push_back(&item);
  }
  return out;
}

// A server_name word that names one host. "_" (a catch-all by custom), a
// regular expression ("~...") and a wildcard ("*.example.org", "www.*") name
// none; neither does an empty word, a variable or anything with white space.
bool hostName(std::string_view w) {
  if (w.empty() || w == "_") return false;
  for (unsigned char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// The name that stands for a server block: its first server_name word that
// names a host, a leading dot dropped (".example.org" is example.org and its
// subdomains). Nginx has removed the quotes already. Empty when none does.
std::string blockName(const std::vector<configItem>& names) {
  for (const auto& item : names) {
    if (item.isSection()) continue;
    std::string_view w = item.word;
    if (w.starts_with(".")) w.remove_prefix(1);
    if (hostName(w)) return std::string(w);
  }
  return "";
}

void addServer(const configSection& server, const std::string& ip, int port, const ConfigRead* read,
               const HostLookup& lookup, Listing& out) {
  const auto* listen = server.find("listen");
  if (!listen) return;
  const auto* names = server.find("server_name");
  // Further names of the block are its aliases: the first one stands for it.
  std::string name = names ? blockName(*names) : "";
  for (const auto& items : listenDirectives(*listen)) {
    std::vector<std::string> words;
    for (const auto* item : items) {
      if (!item->isSection()) words.push_back(item->word);
    }
    if (words.empty()) continue;
    auto matches = listensOn(words, ip, port, lookup);
    if (!matches) {
      std::string where = read ? read->place(*items.front()) + ": " : "";
      out.doubts.push_back(where + "listen " + platform::Quote(words.front()) + " is not understood: " +
                           matches.error());
      continue;
    }
    if (!*matches) continue;
    if (name.empty()) {
      logger::Log(logger::Info, "Not adding check for unknown server block, no server name specified");
      continue;
    }
    logger::Log(logger::Info, "Adding check for:", name);
    out.sites.push_back(name);
  }
}

Listing listing(const configSection& root, const ConfigRead* read, const std::string& ip, int port,
                     const HostLookup& lookup) {
  Listing out;
  if (read) out.doubts = read->doubts;
  const auto* http = root.find("http");
  if (!http || http->empty() || !http->front().isSection()) return out;
  // Nginx refuses a second http block; its websites are not listed here.
  if (http->size() > 1) {
    std::string where = read ? read->place((*http)[1]) + ": " : "";
    out.doubts.push_back(where + "a second http block");
  }
  const auto* servers = http->front().section->find("server");
  if (!servers) return out;
  for (const auto& server : *servers) {
    if (server.isSection()) addServer(*server.section, ip, port, read, lookup, out);
  }
  return out;
}

}  // namespace

Listing NginxListing(const ConfigRead& read, const std::string& ip, int port, const HostLookup& lookup) {
  return listing(read.root, &read, ip, port, lookup);
}

std::vector<std::string> NginxNames(const configSection& root, const std::string& ip, int port) {
  return listing(root, nullptr, ip, port, platform::SystemAddresses).sites;
}

Listing Nginx(const std::string& filename, const std::string& ip, int port) {
  ConfigRead read;
  try {
    read = ReadConfig(filename);
  } catch (const std::bad_alloc&) {
    // A configuration far beyond any real one, under a memory limit.
    logger::Fail("Nginx configuration error:", filename, "and its includes do not fit in memory");
  }
  return NginxListing(read, ip, port, platform::SystemAddresses);
}

std::string NginxExecutable(const std::function<bool(const std::string&)>& exists) {
  for (const char* path : {"/usr/bin/nginx", "/opt/nginx/sbin/nginx"}) {
    if (exists(path)) return path;
  }
  return "nginx";
}

std::expected<void, NginxRefusal> NginxTest(const std::string& filename) {
  std::string executable = NginxExecutable(platform::Exists);
  if (auto found = platform::LookPath(executable); !found) return std::unexpected(NginxRefusal{false, found.error()});
  // Nginx takes a relative -c from its own prefix, not from here.
  std::error_code failed;
  std::string file = std::filesystem::absolute(filename, failed).string();
  if (failed) file = filename;
  auto run = platform::RunProgram(executable, {"-t", "-q", "-c", file}, kTestLimit);
  if (run.ok()) return {};
  std::string said = platform::OneLine(run.errors);
  return std::unexpected(NginxRefusal{true, said.empty() ? run.error : said});
}

std::expected<void, std::string> TryNginxReload() {
  std::string executable = NginxExecutable(platform::Exists);
  logger::Log(logger::Info, "Reloading Nginx HTTP server");
  auto run = platform::RunProgram(executable, {"-s", "reload"});
  std::string said = platform::OneLine(run.errors);
  if (!run.ok()) {
    // Nginx explains a failure on standard error.
    if (said.empty()) return std::unexpected(logger::Message("Error reloading Nginx:", run.error, run.output));
    return std::unexpected(logger::Message("Error reloading Nginx:", run.error, run.output, said));
  }
  if (!said.empty()) logger::Log(logger::Info, executable + ":", said);
  return {};
}

}  // namespace source
