#include "source/apache.h"

#include <re2/re2.h>

#include <string_view>

#include "logger/logger.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace source {

namespace {

std::string controlProgram(const std::string& filename) { return filename.empty() ? "apachectl" : filename; }

// The output of the control program run with `args`; a failure ends the
// process. What it says on standard error explains a failure; after a
// success it is only for the record (Debian's apache2 warns on every call).
std::string control(const std::string& filename, const std::vector<std::string>& args) {
  std::string program = controlProgram(filename);
  auto run = platform::RunProgram(program, args);
  std::string said = platform::OneLine(run.errors);
  if (!run.ok()) {
    if (said.empty()) logger::Fail(run.error);
    logger::Fail(run.error, said);
  }
  if (!said.empty()) logger::Log(logger::Info, program + ":", said);
  return run.output;
}

// The dump is bytes: a name with a byte above 127 that is not UTF-8 is
// taken whole, not cut there.
RE2::Options bytes() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

void addSite(std::string site, std::vector<std::string>& sites) {
  logger::Log(logger::Info, "Adding check for:", site);
  if (site == "veltoria" || site == "default") logger::Log(logger::Info, "Skipping default website");
  else sites.push_back(std::move(site));
}

// The name on an address line of one virtual host alone, which the dump
// writes on that line ("*:443  shop.example (/etc/apache2/x.conf:2)");
// empty for any other line (the line of a section of several hosts says
// "is a NameVirtualHost" there).
std::string loneHost(std::string_view afterAddress) {
  std::string_view rest = platform::TrimSpace(afterAddress);
  size_t blank = rest.find_first_of(" \t");
  if (blank == std::string_view::npos || !platform::TrimSpace(rest.substr(blank)).starts_with("(")) return "";
  return std::string(rest.substr(0, blank));
}

}  // namespace

std::vector<std::string> ApacheNames(const std::string& dump, const std::string& ip, int port) {
  const std::string portText = std::to_string(port);
  // Anchored at the start of the line; the port ends where the address does,
  // so that a longer port that begins with these digits is another port.
  const RE2 address("^([0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}|\\*|_default_):" + portText + "(?:\\s|$)",
                    bytes());
  const std::string prefix = "port " + portText + " namevhost";
  const RE2 name(prefix + " ([^\\s]*)", bytes());
  const std::string wanted = ip + ":" + portText;
  // Apache takes the wildcard sections for every address that has none of
  // its own: their websites may be answered on this address.
  const std::string wildcard = "*:" + portText, fallback = "_default_:" + portText;

  std::vector<std::string> sites;
  bool doIp = false;
  std::string_view rest = dump;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = platform::TrimSpace(rest.substr(0, end));
    re2::StringPiece whole;
    // Another address or another port closes a section; other lines keep it.
    if (address.Match(line, 0, line.size(), RE2::UNANCHORED, &whole, 1)) {
      std::string_view matched = platform::TrimSpace(std::string_view(whole.data(), whole.size()));
      doIp = matched == wanted || matched == wildcard || matched == fallback;
      if (doIp) {
        logger::Log(logger::Info, "Processing virtual hosts on:", matched);
        std::string lone = loneHost(line.substr(matched.size()));
        if (!lone.empty()) addSite(std::move(lone), sites);
      }
    }
    std::string site;
    if (doIp && line.starts_with(prefix) && RE2::PartialMatch(line, name, &site)) addSite(std::move(site), sites);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return sites;
}

std::vector<std::string> Apache(const std::string& filename, const std::string& ip, int port) {
  return ApacheNames(control(filename, {"-D", "DUMP_VHOSTS"}), ip, port);
}

std::expected<void, std::string> TryApacheReload(const std::string& filename) {
  logger::Log(logger::Info, "Reloading Apache HTTP Server");
  std::string program = controlProgram(filename);
  auto run = platform::RunProgram(program, {"-k", "graceful"});
  std::string said = platform::OneLine(run.errors);
  if (!run.ok()) return std::unexpected(said.empty() ? run.error : logger::Message(run.error, said));
  if (!said.empty()) logger::Log(logger::Info, program + ":", said);
  return {};
}

}  // namespace source
