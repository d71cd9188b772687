#include "source/nginx_config.h"

#include <fnmatch.h>

#include <algorithm>
#include <optional>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace source {

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::TrimSpace(s)); }

void warn(const std::string& error) { logger::Log("Warning", "Nginx configuration error:", error); }

// The index of the first ";" when it stands after the first character, the
// mark of a complete directive; npos otherwise.
size_t directiveEnd(std::string_view s) {
  size_t semi = s.find(';');
  return semi != std::string_view::npos && semi >= 1 ? semi : std::string_view::npos;
}

// fnmatch takes an unclosed bracket or a trailing backslash literally; such a
// pattern is malformed here and matches nothing.
bool malformed(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i == pattern.size()) return true;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is a member
      for (; j < pattern.size() && pattern[j] != ']'; ++j) {
        if (pattern[j] == '\\') ++j;
      }
      if (j >= pattern.size()) return true;
      i = j;
    }
  }
  return false;
}

// The files an include pattern names: the pattern itself, unless it holds a
// "*" after its first character; then the sorted entries of the directory
// before that star that match the whole pattern.
std::vector<std::string> includeFiles(const std::string& pattern, const configFiles& where) {
  size_t star = pattern.find('*');
  if (star == std::string::npos || star == 0) return {pattern};
  std::string dir = trimmed(std::string_view(pattern).substr(0, star));
  auto entries = where.list(dir);
  if (!entries) {
    warn(entries.error().text);
    return {};
  }
  std::vector<std::string> files;
  if (malformed(pattern)) return files;
  for (const auto& name : *entries) {
    // No separator is added: the text before the star normally ends in "/".
    std::string candidate = dir + name;
    if (fnmatch(pattern.c_str(), candidate.c_str(), FNM_PATHNAME) == 0) files.push_back(std::move(candidate));
  }
  return files;
}

// Appends every list of `from` to the list of the same name in `into`.
void merge(configSection& into, configSection&& from) {
  for (auto& [name, items] : from.items) {
    auto& list = into.items[name];
    if (list.empty()) {
      list = std::move(items);
      continue;
    }
    // Geometric growth: an exact reserve here would copy the whole list at
    // every included file.
    std::move(items.begin(), items.end(), std::back_inserter(list));
  }
}

void include(configSection& into, const std::string& pattern, const std::string& section, includeTrail& trail) {
  for (const auto& file : includeFiles(pattern, trail.files)) {
    auto reader = trail.files.open(file);
    if (!reader) {
      warn(reader.error().text);
      continue;
    }
    platform::FileId id = reader->id();
    if (std::find(trail.open.begin(), trail.open.end(), id) != trail.open.end()) {
      if (trail.reported.insert(id).second) warn(file + " includes itself; it is not read again there");
      continue;
    }
    trail.open.push_back(id);
    merge(into, parser(*reader, section, trail));
    trail.open.pop_back();
  }
}

// The value of a directive whose ";" is not on its first line: the following
// lines are glued on without a blank up to the first line that holds a ";"
// after its first character. Empty when the input ends first.
std::optional<std::string> continued(platform::LineReader& buf, std::string value) {
  for (;;) {
    auto [line, eof] = read(buf);
    if (eof) return std::nullopt;
    size_t end = directiveEnd(line);
    if (end != std::string::npos) {
      value += trimmed(stripComments(std::string_view(line).substr(0, end)));
      return value;
    }
    value += trimmed(stripComments(line));
  }
}

// One directive line; false when the input ended inside the directive.
bool directive(configSection& into, const std::string& line, platform::LineReader& buf, const std::string& section,
               includeTrail& trail) {
  size_t space = line.find(' ');
  if (space == std::string::npos) return true;  // no arguments, or only tabs before them
  std::string name = trimmed(std::string_view(line).substr(0, space));
  std::string value = trimmed(stripComments(std::string_view(line).substr(space + 1)));
  size_t end = directiveEnd(value);
  if (end != std::string::npos) {
    value = trimmed(std::string_view(value).substr(0, end));
  } else {
    auto whole = continued(buf, std::move(value));
    if (!whole) return false;
    value = std::move(*whole);
  }
  // Split at every single blank: two blanks in a row give an empty word.
  size_t start = 0;
  for (;;) {
    size_t blank = value.find(' ', start);
    std::string word = value.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    if (name == "include") include(into, word, section, trail);
    else into.items[name].push_back(configItem{std::move(word), nullptr});
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return true;
}

}  // namespace

const std::vector<configItem>* configSection::find(const std::string& name) const {
  auto it = items.find(name);
  return it == items.end() ? nullptr : &it->second;
}

readLine read(platform::LineReader& buf) {
  auto line = buf.Next();
  if (!line) logger::Log("Error", line.error().text);  // does not return
  return {trimmed(line->text), line->end};
}

std::string_view stripComments(std::string_view l) {
  size_t cut = std::min(l.find(" #"), l.find("\t#"));
  return l.substr(0, cut);
}

configSection parser(platform::LineReader& buf, const std::string& section, includeTrail& trail) {
  configSection current;
  for (;;) {
    // The line that comes with the end of input is not processed.
    auto [line, eof] = read(buf);
    if (eof) return current;
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == '{') {
      std::string name = trimmed(std::string_view(line).substr(0, line.size() - 1));
      auto body = std::make_unique<configSection>(parser(buf, name, trail));
      current.items[name].push_back(configItem{"", std::move(body)});
      continue;
    }
    if (line.back() == '}') return current;
    if (!directive(current, line, buf, section, trail)) return current;
  }
}

}  // namespace source
