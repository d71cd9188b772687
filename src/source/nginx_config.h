// The Nginx configuration reader: a small line-oriented reader of its own
// (not Nginx's grammar) that turns a configuration file and the files it
// includes into a tree of sections. Its line rules decide which websites the
// certificate covers, quirks included: blocks are only recognised by a brace
// at the end of a line, and arguments are split at single spaces.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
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

// One argument word of a simple directive, or the body of a block.
struct configItem {
  std::string word;
  std::unique_ptr<configSection> section;  // set for a block

  bool isSection() const { return section != nullptr; }
};

// Where included files are found: the disk, unless a test or a fuzz target
// hands in a set of texts. `list` gives a directory's entry names sorted.
struct configFiles {
  std::function<std::expected<platform::LineReader, platform::FileError>(const std::string& path)> open =
      platform::LineReader::Open;
  std::function<std::expected<std::vector<std::string>, platform::FileError>(const std::string& dir)> list =
      platform::ListDirectory;
};

// The files being read, outermost first, so that an include cycle is noticed
// instead of followed without end; the files already reported for one; and
// where included files come from.
struct includeTrail {
  std::vector<platform::FileId> open;
  std::set<platform::FileId> reported;
  configFiles files;
};

// Reads lines from `buf` up to its end or to the line closing the current
// block. `section` is the name of the block being read (empty for a file); it
// is handed on to the readers of included files. `buf`'s own file is expected
// on `trail` already. A read error ends the process ("Error").
configSection parser(platform::LineReader& buf, const std::string& section, includeTrail& trail);

// The next line of `buf`, trimmed, and whether the input ended while reading
// it (so a last line without "\n" comes with `eof` set).
struct readLine {
  std::string line;
  bool eof = false;
};
readLine read(platform::LineReader& buf);

// `l` cut at the first blank or tab followed by "#".
std::string_view stripComments(std::string_view l);

}  // namespace source
