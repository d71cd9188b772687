#include "source/nginx_config.h"

#include <algorithm>
#include <cerrno>

#include "logger/logger.h"
#include "platform/files.h"

namespace source {

namespace {

void warn(const std::string& error) { logger::Log(logger::Warning, "Nginx configuration error:", error); }

// Nginx expands a pattern with one of these characters with glob(3); any
// other names one file.
bool wildcard(const std::string& pattern) { return pattern.find_first_of("*?[") != std::string::npos; }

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
  uint32_t file = 0;  // the index of its path in the reading's paths
  std::string line{};
  size_t pos = 0;
  bool last = false;    // `line` is the last of the file
  uint32_t number = 0;  // of `line`, from 1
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
  if (!line) logger::Fail(line.error().text);
  lx.line = std::move(line->text);
  lx.pos = 0;
  lx.last = line->end;
  ++lx.number;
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
    logger::Fail("Nginx configuration error:", file, "nests blocks and included files more than",
                kMaxConfigDepth, "deep");
}

// `pattern` as Nginx reads it: a relative one from the main file's directory.
std::string resolve(const std::string& base, const std::string& pattern) {
  if (base.empty() || pattern.starts_with("/")) return pattern;
  return base.ends_with("/") ? base + pattern : base + "/" + pattern;
}

// Where a directive or block was written, as Nginx names it in messages.
std::string place(const std::vector<std::string>& paths, uint32_t file, uint32_t line) {
  return (file < paths.size() ? paths[file] : std::string()) + ":" + std::to_string(line);
}

std::string place(const IncludeTrail& trail, uint32_t file, uint32_t line) { return place(trail.paths, file, line); }

// Something that makes the reading unsure that it saw the configuration as
// Nginx loads it, at `where`.
void doubt(IncludeTrail& trail, const std::string& where, const std::string& why) {
  trail.doubts.push_back(where + ": " + why);
}

configSection parse(Lexer& lx, const std::string& section, IncludeTrail& trail, bool inBlock);

// The files of one include word, read where the include stands (`where`).
void include(configSection& into, const std::string& pattern, const std::string& section, IncludeTrail& trail,
             const std::string& where) {
  const std::string full = resolve(trail.base, pattern);
  // A pattern that matches nothing is no error to Nginx either; a file
  // named without a pattern must be there.
  const std::vector<std::string> files = wildcard(full) ? trail.files.expand(full) : std::vector<std::string>{full};
  for (const auto& file : files) {
    auto reader = trail.files.open(file);
    if (!reader) {
      // A directory cannot be read as a file, as Nginx cannot either.
      if (reader.error().code == EISDIR) logger::Fail(reader.error().text);
      warn(reader.error().text);
      doubt(trail, where, "include not read: " + reader.error().text);
      continue;
    }
    if (++trail.opened > kMaxConfigFiles)
      logger::Fail("Nginx configuration error:", file, "is more than", kMaxConfigFiles,
                  "files opened for one reading; do include patterns include each other?");
    platform::FileId id = reader->id();
    if (std::find(trail.open.begin(), trail.open.end(), id) != trail.open.end()) {
      if (trail.reported.insert(id).second) warn(file + " includes itself; it is not read again there");
      doubt(trail, where, file + " includes itself");
      continue;
    }
    trail.open.push_back(id);
    enter(trail, file);
    merge(into, parser(*reader, section, trail));
    --trail.depth;
    trail.open.pop_back();
  }
}

// A complete directive: its name and arguments, written at `line`. An
// include is read where it stands; a directive without arguments leaves
// nothing.
void directive(configSection& into, std::vector<std::string>& words, const std::string& section,
               IncludeTrail& trail, const Lexer& lx, uint32_t line) {
  if (words.size() < 2) return;
  if (words.front() == "include") {
    for (size_t i = 1; i < words.size(); ++i) include(into, words[i], section, trail, place(trail, lx.file, line));
    return;
  }
  auto& list = into.items[words.front()];
  for (size_t i = 1; i < words.size(); ++i)
    list.push_back(configItem{std::move(words[i]), nullptr, lx.file, i == 1 ? line : 0});
}

// A block written at `line`: named by the words before its "{", joined by
// blanks.
void block(configSection& into, const std::vector<std::string>& words, Lexer& lx, IncludeTrail& trail,
           uint32_t line) {
  std::string name;
  for (const auto& w : words) name += (name.empty() ? "" : " ") + w;
  enter(trail, lx.buf.path());
  auto body = std::make_unique<configSection>(parse(lx, name, trail, true));
  --trail.depth;
  into.items[name].push_back(configItem{"", std::move(body), lx.file, line});
}

// Reads up to the end of the file or the "}" that closes the current block
// (`inBlock`). Words that no ";" or "{" completes before either are
// dropped; a "}" that closes no block is passed over. Both are doubts, as
// is a file that ends inside a block: Nginx refuses such a configuration.
configSection parse(Lexer& lx, const std::string& section, IncludeTrail& trail, bool inBlock) {
  configSection current;
  std::vector<std::string> words;
  uint32_t line = 0;  // where the words began
  for (;;) {
    Token t = next(lx);
    switch (t.kind) {
      case TokenKind::Word:
        if (words.empty()) line = lx.number;
        words.push_back(std::move(t.text));
        break;
      case TokenKind::Semicolon:
        directive(current, words, section, trail, lx, line);
        words.clear();
        break;
      case TokenKind::Open:
        block(current, words, lx, trail, words.empty() ? lx.number : line);
        words.clear();
        break;
      case TokenKind::Close:
        if (!words.empty() || !inBlock) doubt(trail, place(trail, lx.file, lx.number), "unexpected \"}\"");
        words.clear();
        if (inBlock) return current;
        break;
      case TokenKind::End:
        if (inBlock)
          doubt(trail, place(trail, lx.file, lx.number), "unexpected end of file, expecting \"}\"");
        else if (!words.empty())
          doubt(trail, place(trail, lx.file, lx.number), "unexpected end of file, expecting \";\" or \"}\"");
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
  Lexer lx{buf, static_cast<uint32_t>(trail.paths.size())};
  trail.paths.push_back(buf.path());
  return parse(lx, section, trail, false);
}

std::string ConfigRead::place(const configItem& item) const { return source::place(paths, item.file, item.line); }

ConfigRead ReadConfig(const std::string& filename) {
  auto reader = OpenConfigFile(filename);
  if (!reader) logger::Fail(reader.error().text);
  size_t slash = filename.rfind('/');
  std::string base = slash == std::string::npos ? "" : filename.substr(0, slash == 0 ? 1 : slash);
  IncludeTrail trail{{reader->id()}, {}, {}, base};
  configSection root = parser(*reader, "", trail);
  return ConfigRead{std::move(root), std::move(trail.paths), std::move(trail.doubts)};
}

}  // namespace source
