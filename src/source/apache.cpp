#include "source/apache.h"

#include <re2/re2.h>

#include <string_view>

#include "logger/logger.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace source {

namespace {

std::string controlProgram(const std::string& filename) { return filename.empty() ? "apachectl" : filename; }

// The output of the control program run with `args`; a failure ends the process.
std::string control(const std::string& filename, const std::vector<std::string>& args) {
  auto run = platform::RunProgram(controlProgram(filename), args);
  if (!run.ok()) logger::Log("Error", run.error);  // does not return
  return run.output;
}

}  // namespace

std::vector<std::string> apacheNames(const std::string& dump, const std::string& ip, int port) {
  const std::string portText = std::to_string(port);
  // Anchored at the start of the line only: an address line for a longer port
  // that begins with these digits opens a section too.
  const RE2 address("^([0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}):" + portText);
  const std::string prefix = "port " + portText + " namevhost";
  const RE2 name(prefix + " ([^\\s]*)");
  const std::string wanted = ip + ":" + portText;

  std::vector<std::string> sites;
  bool doIp = false;
  std::string_view rest = dump;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = platform::TrimSpace(rest.substr(0, end));
    re2::StringPiece matched;
    // A wildcard address or another port neither opens nor closes a section.
    if (address.Match(line, 0, line.size(), RE2::UNANCHORED, &matched, 1)) {
      doIp = matched == wanted;
      if (doIp) logger::Log("Info", "Processing virtual hosts on:", std::string_view(matched));
    }
    std::string site;
    if (doIp && line.starts_with(prefix) && RE2::PartialMatch(line, name, &site)) {
      logger::Log("Info", "Adding check for:", site);
      if (site == "veltoria" || site == "default") logger::Log("Info", "Skipping default website");
      else sites.push_back(std::move(site));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return sites;
}

std::vector<std::string> Apache(const std::string& filename, const std::string& ip, int port) {
  return apacheNames(control(filename, {"-D", "DUMP_VHOSTS"}), ip, port);
}

void ApacheReload(const std::string& filename) {
  logger::Log("Info", "Reloading Apache HTTP Server");
  control(filename, {"-k", "graceful"});
}

}  // namespace source
