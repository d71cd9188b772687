#include "source/nginx_config.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace source {

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::TrimSpace(s)); }

void warn(const std::string& error) { logger::Log("Warning", "Nginx configuration error:", error); }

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
std::vector<std::string> includeFiles(const std::string& pattern, const ConfigFiles& where) {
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

// The tokens of one file, read line by line: the line being read and where.
struct Lexer {
  platform::LineReader& buf;
  std::string line{};
  size_t pos = 0;
  bool last = false;  // `line` is the last of the file
};

enum class TokenKind { Word, Semicolon, Open, Close, End };

struct Token {
  TokenKind kind;
  std::string text;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool special(char c) { return c == ';' || c == '{' || c == '}'; }

// The next line of the file; false at its end. A read error ends the process.
bool nextLine(Lexer& lx) {
  if (lx.last) return false;
  auto line = lx.buf.Next();
  if (!line) logger::Log("Error", line.error().text);  // does not return
  lx.line = std::move(line->text);
  lx.pos = 0;
  lx.last = line->end;
  return true;
}

// A backslash and the character `c` after it: quotes, the backslash and
// t, r, n stand for themselves and the control characters; any other pair
// stays as written (a regular expression's "\.").
void unescape(std::string& out, char c) {
  switch (c) {
    case '"': case '\'': case '\\': out += c; break;
    case 't': out += '\t'; break;
    case 'r': out += '\r'; break;
    case 'n': out += '\n'; break;
    default: out += '\\'; out += c;
  }
}

// A quoted word from after its opening quote `q` to its closing one, over
// line ends (kept as "\n"). The file's end inside it drops it.
Token quoted(Lexer& lx, char q) {
  Token t{TokenKind::Word, {}};
  for (;;) {
    if (lx.pos >= lx.line.size()) {
      if (!nextLine(lx)) return {TokenKind::End, {}};
      t.text += '\n';
      continue;
    }
    char c = lx.line[lx.pos++];
    if (c == q) return t;
    if (c == '\\' && lx.pos < lx.line.size()) unescape(t.text, lx.line[lx.pos++]);
    else t.text += c;
  }
}

// An unquoted word: up to white space or ";" "{" "}", except that a "{"
// right after "$" opens a variable name ("${host}") that its "}" closes.
Token bare(Lexer& lx) {
  Token t{TokenKind::Word, {}};
  const std::string& l = lx.line;
  while (lx.pos < l.size() && !blank(l[lx.pos]) && !special(l[lx.pos])) {
    char c = l[lx.pos++];
    if (c == '\\' && lx.pos < l.size()) {
      unescape(t.text, l[lx.pos++]);
    } else if (c == '$' && lx.pos < l.size() && l[lx.pos] == '{' && l.find('}', lx.pos) != std::string::npos) {
      size_t close = l.find('}', lx.pos);
      t.text += '$';
      t.text.append(l, lx.pos, close + 1 - lx.pos);
      lx.pos = close + 1;
    } else {
      t.text += c;
    }
  }
  return t;
}

Token next(Lexer& lx) {
  for (;;) {
    if (lx.pos >= lx.line.size()) {
      if (!nextLine(lx)) return {TokenKind::End, {}};
      continue;
    }
    char c = lx.line[lx.pos];
    if (blank(c)) {
      ++lx.pos;
    } else if (c == '#') {
      lx.pos = lx.line.size();  // a comment starts only where a token would
    } else {
      break;
    }
  }
  char c = lx.line[lx.pos];
  switch (c) {
    case ';': ++lx.pos; return {TokenKind::Semicolon, {}};
    case '{': ++lx.pos; return {TokenKind::Open, {}};
    case '}': ++lx.pos; return {TokenKind::Close, {}};
    case '"': case '\'': ++lx.pos; return quoted(lx, c);
    default: return bare(lx);
  }
}

// One level deeper (a block or an included file) in `file`; too deep a
// nesting ends the process.
void enter(IncludeTrail& trail, const std::string& file) {
  if (++trail.depth > kMaxConfigDepth)
    logger::Log("Error", "Nginx configuration error:", file, "nests blocks and included files more than",
                kMaxConfigDepth, "deep");  // does not return
}

// `pattern` as Nginx reads it: a relative one from the main file's directory.
std::string resolve(const std::string& base, const std::string& pattern) {
  if (base.empty() || pattern.starts_with("/")) return pattern;
  return base.ends_with("/") ? base + pattern : base + "/" + pattern;
}

configSection parse(Lexer& lx, const std::string& section, IncludeTrail& trail);

void include(configSection& into, const std::string& pattern, const std::string& section, IncludeTrail& trail) {
  for (const auto& file : includeFiles(resolve(trail.base, pattern), trail.files)) {
    auto reader = trail.files.open(file);
    if (!reader) {
      // A directory cannot be read as a file, as Nginx cannot either.
      if (reader.error().code == EISDIR) logger::Log("Error", reader.error().text);  // does not return
      warn(reader.error().text);
      continue;
    }
    if (++trail.opened > kMaxConfigFiles)
      logger::Log("Error", "Nginx configuration error:", file, "is more than", kMaxConfigFiles,
                  "files opened for one reading; do include patterns include each other?");  // does not return
    platform::FileId id = reader->id();
    if (std::find(trail.open.begin(), trail.open.end(), id) != trail.open.end()) {
      if (trail.reported.insert(id).second) warn(file + " includes itself; it is not read again there");
      continue;
    }
    trail.open.push_back(id);
    enter(trail, file);
    merge(into, parser(*reader, section, trail));
    --trail.depth;
    trail.open.pop_back();
  }
}

// A complete directive: its name and arguments. An include is read where it
// stands; a directive without arguments leaves nothing.
void directive(configSection& into, std::vector<std::string>& words, const std::string& section,
               IncludeTrail& trail) {
  if (words.size() < 2) return;
  if (words.front() == "include") {
    for (size_t i = 1; i < words.size(); ++i) include(into, words[i], section, trail);
    return;
  }
  auto& list = into.items[words.front()];
  for (size_t i = 1; i < words.size(); ++i) list.push_back(configItem{std::move(words[i]), nullptr});
}

// A block: named by the words before its "{", joined by blanks.
void block(configSection& into, const std::vector<std::string>& words, Lexer& lx, IncludeTrail& trail) {
  std::string name;
  for (const auto& w : words) name += (name.empty() ? "" : " ") + w;
  enter(trail, lx.buf.path());
  auto body = std::make_unique<configSection>(parse(lx, name, trail));
  --trail.depth;
  into.items[name].push_back(configItem{"", std::move(body)});
}

// Reads up to the end of the file or the "}" that closes the current block.
// Words that no ";" or "{" completes before either are dropped.
configSection parse(Lexer& lx, const std::string& section, IncludeTrail& trail) {
  configSection current;
  std::vector<std::string> words;
  for (;;) {
    Token t = next(lx);
    switch (t.kind) {
      case TokenKind::Word:
        words.push_back(std::move(t.text));
        break;
      case TokenKind::Semicolon:
        directive(current, words, section, trail);
        words.clear();
        break;
      case TokenKind::Open:
        block(current, words, lx, trail);
        words.clear();
        break;
      case TokenKind::Close:
      case TokenKind::End:
        return current;
    }
  }
}

}  // namespace

const std::vector<configItem>* configSection::find(const std::string& name) const {
  auto it = items.find(name);
  return it == items.end() ? nullptr : &it->second;
}

std::expected<platform::LineReader, platform::FileError> OpenConfigFile(const std::string& path) {
  return platform::LineReader::OpenRegular(path, kMaxConfigBytes);
}

configSection parser(platform::LineReader& buf, const std::string& section, IncludeTrail& trail) {
  Lexer lx{buf};
  return parse(lx, section, trail);
}

configSection ReadConfig(const std::string& filename) {
  auto reader = OpenConfigFile(filename);
  if (!reader) logger::Log("Error", reader.error().text);  // does not return
  size_t slash = filename.rfind('/');
  std::string base = slash == std::string::npos ? "" : filename.substr(0, slash == 0 ? 1 : slash);
  IncludeTrail trail{{reader->id()}, {}, {}, base};
  return parser(*reader, "", trail);
}

}  // namespace source
