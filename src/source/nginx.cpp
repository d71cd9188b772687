#include "source/nginx.h"

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/process.h"

namespace source {

namespace {

bool listensOn(const configItem& item, const std::string& ip, const std::string& port) {
  return !item.isSection() && (item.word == port || item.word == ip + ":" + port);
}

void addServer(const configSection& server, const std::string& ip, const std::string& port,
               std::vector<std::string>& sites) {
  const auto* listen = server.find("listen");
  if (!listen) return;
  const auto* names = server.find("server_name");
  for (const auto& item : *listen) {
    if (!listensOn(item, ip, port)) continue;
    if (!names || names->empty()) {
      logger::Log("Info", "Not adding check for unknown server block, no server name specified");
      continue;
    }
    // Further names of the block are its aliases: the first one stands for it.
    const configItem& first = names->front();
    if (first.isSection()) continue;
    logger::Log("Info", "Adding check for:", first.word);
    sites.push_back(first.word);
  }
}

}  // namespace

std::vector<std::string> nginxNames(const configSection& root, const std::string& ip, int port) {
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
  auto reader = platform::LineReader::Open(filename);
  if (!reader) logger::Log("Error", reader.error().text);  // does not return
  includeTrail trail{{reader->id()}, {}, {}};
  configSection root = parser(*reader, "", trail);
  return nginxNames(root, ip, port);
}

std::string nginxExecutable(const std::function<bool(const std::string&)>& exists) {
  for (const char* path : {"/usr/bin/nginx", "/opt/nginx/sbin/nginx"}) {
    if (exists(path)) return path;
  }
  return "nginx";
}

void NginxReload() {
  std::string executable = nginxExecutable(platform::Exists);
  logger::Log("Info", "Reloading Nginx HTTP server");
  auto run = platform::RunProgram(executable, {"-s", "reload"});
  if (!run.ok()) logger::Log("Error", "Error reloading Nginx:", run.error, run.output);  // does not return
}

}  // namespace source
