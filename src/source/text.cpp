#include "source/text.h"

#include <string_view>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace source {

namespace {

// Far more than any server's list of websites; `-file /dev/zero` or a
// runaway file is refused rather than read until memory runs out.
constexpr size_t kMaxListBytes = size_t{64} << 20;

}  // namespace

std::vector<std::string> TextNames(const std::string& content) {
  std::vector<std::string> sites;
  std::string_view rest = content;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view name = platform::TrimSpace(rest.substr(0, end));
    // A lone character is no website name. A control character (a NUL that
    // would cut the name for DNS and TLS) makes none either, and the line
    // is shown escaped, never raw.
    if (name.size() >= 2 && platform::HasControl(name)) {
      logger::Log(logger::Warning, "Skipping a line with control characters:", platform::Quote(name));
    } else if (name.size() >= 2) {
      logger::Log(logger::Info, "Adding check for:", name);
      sites.emplace_back(name);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return sites;
}

std::vector<std::string> Text(const std::string& file) {
  auto content = platform::ReadLimited(file, kMaxListBytes);
  if (!content) logger::Fail("Error reading file:", content.error().text);
  return TextNames(*content);
}

}  // namespace source
