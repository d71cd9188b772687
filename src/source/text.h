// The plain-list source: website names from a text file kept by the
// operator, one name per line. There is nothing to reload for this source.
#pragma once

#include <string>
#include <vector>

namespace source {

// The names of `file` in file order, trimmed, lines under two bytes passed
// over, lines with control characters skipped with a warning. A file that
// cannot be read, is not a regular file or holds more than 64 MiB ends the
// process ("Error").
std::vector<std::string> Text(const std::string& file);

// The same for content already read; exposed for tests.
std::vector<std::string> TextNames(const std::string& content);

}  // namespace source
