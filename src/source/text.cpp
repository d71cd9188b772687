#include "source/text.h"

#include <string_view>

#include "logger/logger.h"
#include "platform/files.h"

namespace source {

namespace {

// White space as Unicode knows it: ASCII blanks and controls, and the
// UTF-8 forms of the wider spaces a copied list may carry (no-break space,
// the typographic spaces, the ideographic space).
constexpr std::string_view kWideSpaces[]{
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::vector<std::string> textNames(const std::string& content) {
  std::vector<std::string> sites;
  std::string_view rest = content;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view name = trim(rest.substr(0, end));
    // A lone character is no website name.
    if (name.size() >= 2) {
      logger::Log("Info", "Adding check for:", name);
      sites.emplace_back(name);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return sites;
}

std::vector<std::string> Text(const std::string& file) {
  auto content = platform::ReadFile(file);
  if (!content) logger::Log("Error", "Error reading file:", content.error().text);  // does not return
  return textNames(*content);
}

}  // namespace source
