// The installation's own settings, ../etc/reruzavazad.conf: "key = value"
// lines and "#" comments. Read at every call; a missing file or key reads as
// an empty value, so the caller fails the way it does for a missing host.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>

namespace platform {

inline constexpr const char* SettingsFile = "../etc/reruzavazad.conf";

// Parses the text of a settings file. Blank and "#" lines are skipped, as
// are lines without "="; keys and values lose their surrounding blanks; a
// later line of the same key wins.
std::map<std::string, std::string> ParseSettings(const std::string& text);

// The value of `key` in the settings file, empty when it is not set.
std::string Setting(const std::string& key);

// A time limit in whole seconds from 1, `value` being the setting `key`'s:
// `fallback` when it is empty, an error naming the key when it is no such
// number.
std::expected<std::chrono::seconds, std::string> SecondsSetting(const std::string& key, const std::string& value,
                                                                std::chrono::seconds fallback);

}  // namespace platform
