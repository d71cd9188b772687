#include "source/nginx.h"

#include <new>
#include <string_view>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/process.h"

namespace source {

namespace {

// The port alone and the wildcard address forms mean every IPv4 address; an
// IPv6 address ("[::]:443") is not the server's IPv4 address.
bool listensOn(const configItem& item, const std::string& ip, const std::string& port) {
  if (item.isSection()) return false;
  const std::string& w = item.word;
  return w == port || w == ip + ":" + port || w == "*:" + port || w == "0.0.0.0:" + port;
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

void addServer(const configSection& server, const std::string& ip, const std::string& port,
               std::vector<std::string>& sites) {
  const auto* listen = server.find("listen");
  if (!listen) return;
  const auto* names = server.find("server_name");
  // Further names of the block are its aliases: the first one stands for it.
  std::string name = names ? blockName(*names) : "";
  for (const auto& item : *listen) {
    if (!listensOn(item, ip, port)) continue;
    if (name.empty()) {
      logger::Log("Info", "Not adding check for unknown server block, no server name specified");
      continue;
    }
    logger::Log("Info", "Adding check for:", name);
    sites.push_back(name);
  }
}

}  // namespace

std::vector<std::string> NginxNames(const configSection& root, const std::string& ip, int port) {
  std::vector<std::string> sites;
  const auto* http = root.find("http");
  if (!http || http->empty() || !http->front().isSection()) return sites;
  const auto* servers = http->front().section->find("server");
  if (!servers) return sites;
  std::string portText = std::to_string(port);
  for (const auto& server : *servers) {
    if (server.isSection()) addServer(*server.section, ip, portText, sites);
  }
  return sites;
}

std::vector<std::string> Nginx(const std::string& filename, const std::string& ip, int port) {
  configSection root;
  try {
    root = ReadConfig(filename);
  } catch (const std::bad_alloc&) {
    // A configuration far beyond any real one, under a memory limit.
    logger::Log("Error", "Nginx configuration error:", filename, "and its includes do not fit in memory");
  }
  return NginxNames(root, ip, port);
}

std::string NginxExecutable(const std::function<bool(const std::string&)>& exists) {
  for (const char* path : {"/usr/bin/nginx", "/opt/nginx/sbin/nginx"}) {
    if (exists(path)) return path;
  }
  return "nginx";
}

std::expected<void, std::string> TryNginxReload() {
  std::string executable = NginxExecutable(platform::Exists);
  logger::Log("Info", "Reloading Nginx HTTP server");
  auto run = platform::RunProgram(executable, {"-s", "reload"});
  std::string said = platform::OneLine(run.errors);
  if (!run.ok()) {
    // Nginx explains a failure on standard error.
    if (said.empty()) return std::unexpected(logger::Message("Error reloading Nginx:", run.error, run.output));
    return std::unexpected(logger::Message("Error reloading Nginx:", run.error, run.output, said));
  }
  if (!said.empty()) logger::Log("Info", executable + ":", said);
  return {};
}

void NginxReload() {
  if (auto reloaded = TryNginxReload(); !reloaded) logger::Log("Error", reloaded.error());  // does not return
}

}  // namespace source
