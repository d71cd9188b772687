/*
 * Reads "key = value" text into a map, fetches one value from the settings file, and checks values
 * that are time limits. Setting passes the file's text to ParseSettings and picks out one key.
 * SecondsSetting reads no file: it judges a value its caller already holds.
 */
#include "platform/settings.h"

#include <charconv>
#include <string_view>

#include "platform/files.h"
#include "platform/utf8.h"

namespace platform {

std::map<std::string, std::string> ParseSettings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    // On a last line without a newline `end` is npos: substr takes all that is left, and `rest`
    // becomes empty, which ends the loop.
    const auto end = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" divides the line, so "a = b=c" gives the key "a" and the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = TrimSpace(line.substr(0, eq));
    if (key.empty()) continue;
    out[std::string(key)] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

std::string Setting(const std::string& key) {
  auto text = ReadFile(SettingsFile);
  if (!text) return {};
  auto settings = ParseSettings(*text);
  auto it = settings.find(key);
  return it == settings.end() ? std::string{} : it->second;
}

std::expected<std::chrono::seconds, std::string> SecondsSetting(const std::string& key, const std::string& value,
                                                                std::chrono::seconds fallback) {
  if (value.empty()) return fallback;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars stops at the first character that is no digit: "30s" yields 30 with `end` before
  // the "s", and is refused for that.
  if (ec != std::errc() || end != value.data() + value.size() || seconds < 1)
    return std::unexpected(key + " is not a whole number of seconds from 1: " + value);
  return std::chrono::seconds(seconds);
}

}  // namespace platform
