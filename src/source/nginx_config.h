// The Nginx configuration reader: turns a configuration file and the files
// it includes into a tree of sections, by Nginx's own lexical rules (tokens
// over any white space, ";" "{" "}" wherever they stand, "#" comments, quoted
// words with backslash escapes, directives over several lines). Included
// files are merged where they stand; hostile includes are bounded.
#pragma once

#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/lines.h"

namespace source {

struct configItem;

// The content of one file or block: a name to its items in reading order.
struct configSection {
  std::map<std::string, std::vector<configItem>> items;

  // The items under `name`; null when the name never occurred.
  const std::vector<configItem>* find(const std::string& name) const;
};

// One argument word of a simple directive, or the body of a block. The
// first word of each occurrence of a directive, and every block, say where
// they were written: the file (an index into the reading's paths) and the
// line; the other words have line 0. So `listen 443 ssl; listen 8443;` can
// be told apart from `listen 443 ssl 8443;`.
struct configItem {
  std::string word;
  std::unique_ptr<configSection> section;  // set for a block
  uint32_t file = 0;
  uint32_t line = 0;

  bool isSection() const { return section != nullptr; }
  bool startsDirective() const { return line != 0; }
};

// A configuration file is read only when it is a regular file of at most
// this size: a FIFO, a device or a file without end must not hold the run.
constexpr size_t kMaxConfigBytes = size_t{64} << 20;
// Blocks and included files nested deeper, and more files opened by one
// reading, end the reading with an Error: include patterns that include each
// other multiply the reading without bound.
constexpr int kMaxConfigDepth = 1000;
constexpr size_t kMaxConfigFiles = 10000;

// Opens a configuration file on disk within the limits above.
std::expected<platform::LineReader, platform::FileError> OpenConfigFile(const std::string& path);

// Where included files are found: the disk, unless a test or a fuzz target
// hands in a set of texts. `expand` gives the paths an include pattern with
// "*", "?" or "[" matches, sorted, as Nginx finds them with glob(3).
struct ConfigFiles {
  std::function<std::expected<platform::LineReader, platform::FileError>(const std::string& path)> open =
      OpenConfigFile;
  std::function<std::vector<std::string>(const std::string& pattern)> expand = platform::Glob;
};

// The files being read, outermost first, so that an include cycle is noticed
// instead of followed without end; the files already reported for one;
// where included files come from; the directory that relative include paths
// start from (empty: the working directory); the reading's nesting depth
// and count of opened files; the paths of the files read, which the items
// name by index; and what makes the reading unsure that it saw the whole
// configuration as Nginx loads it ("file:line: why"): an include that could
// not be read, a brace that does not match, words no ";" ends.
struct IncludeTrail {
  std::vector<platform::FileId> open;
  std::set<platform::FileId> reported;
  ConfigFiles files;
  std::string base{};
  int depth = 0;
  size_t opened = 1;  // the main file
  std::vector<std::string> paths{};
  std::vector<std::string> doubts{};
};

// A whole reading: the tree, the paths its items name, the doubts.
struct ConfigRead {
  configSection root;
  std::vector<std::string> paths;
  std::vector<std::string> doubts;

  // "file:line" of an item that says where it was written.
  std::string place(const configItem& item) const;
};

// Reads the tokens of `buf` up to its end or to the "}" closing the current
// block. `section` is the name of the block being read (empty for a file); it
// is handed on to the readers of included files. `buf`'s own file is expected
// on `trail` already. A read error, nesting deeper than kMaxConfigDepth and
// more than kMaxConfigFiles opened files end the process ("Error").
configSection parser(platform::LineReader& buf, const std::string& section, IncludeTrail& trail);

// Reads the main configuration file `filename` and what it includes, with
// relative include paths taken from the directory of `filename`, as Nginx
// takes them from its configuration prefix. A main file that cannot be
// opened or read ends the process ("Error").
ConfigRead ReadConfig(const std::string& filename);

}  // namespace source
