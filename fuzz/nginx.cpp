// The Nginx configuration reader over a set of files held in memory, includes
// included: any configuration gives a tree and a list of names, never a
// crash, a read of the disk or a run without end.
//
// The input is the files one after the other, split at NUL bytes. The first
// is /etc/nginx/nginx.conf; a later one that starts with "/" names its own
// path on its first line, the others are /etc/nginx/conf.d/<n>.conf.
#include <fnmatch.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/log_sink.h"
#include "source/nginx.h"
#include "source/nginx_config.h"
#include "tests/unit/text_reader.h"

namespace {

// Every file opened by one reading, a budget: each include of a directory
// reads all of its files again, so files that include each other multiply
// the reading without bound, as the include rules say. An input that spends
// the budget is dropped (thrown out of the reader), so that one input stays
// quick; the reader's own rules are what is under test.
constexpr int kOpenBudget = 256;
struct BudgetSpent {};

std::map<std::string, std::string> fileSet(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> files;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0;; ++n) {
    size_t cut = rest.find('\0');
    std::string_view text = rest.substr(0, cut);
    std::string path = n == 0 ? "/etc/nginx/nginx.conf" : "/etc/nginx/conf.d/" + std::to_string(n) + ".conf";
    if (n > 0 && text.starts_with("/")) {
      size_t nl = text.find('\n');
      path = std::string(text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    files.emplace(path, std::string(text));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return files;
}

platform::FileError missing(const std::string& op, const std::string& path) {
  return platform::FileError{ENOENT, op + " " + path + ": " + std::strerror(ENOENT)};
}

source::ConfigFiles inMemory(const std::map<std::string, std::string>& files, int& opens) {
  source::ConfigFiles access;
  access.open = [&files, &opens](const std::string& path)
      -> std::expected<platform::LineReader, platform::FileError> {
    auto it = files.find(path);
    if (++opens > kOpenBudget) throw BudgetSpent{};
    if (it == files.end()) return std::unexpected(missing("open", path));
    auto id = static_cast<ino_t>(std::distance(files.begin(), it) + 1);
    return testutil::TextReader(it->second, path, platform::FileId{1, id});
  };
  // Patterns are expanded over the texts' paths as glob(3) would: a "*"
  // or "?" does not cross a "/" nor match a leading ".". Opening a
  // directory fails as a missing file does: on disk it is a read error
  // that ends the run, and would end the fuzzer with it.
  access.expand = [&files](const std::string& pattern) {
    std::vector<std::string> paths;
    for (const auto& [path, text] : files)
      if (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) paths.push_back(path);
    return paths;
  };
  return access;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartLogSink();
  // The reader's warnings go to the console.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Blocks and includes nested past the reader's limit end the process by
  // design; keep every input below it.
  if (std::count(data, data + size, '{') + kOpenBudget >= source::kMaxConfigDepth) return 0;
  auto files = fileSet(data, size);
  int opens = 0;
  auto access = inMemory(files, opens);
  auto reader = access.open("/etc/nginx/nginx.conf");
  if (!reader) std::abort();
  source::IncludeTrail trail{{reader->id()}, {}, access};
  source::configSection tree;
  try {
    tree = source::parser(*reader, "", trail);
  } catch (const BudgetSpent&) {
    return 0;
  }
  // The trail is unwound, and every name is a host name no longer than the
  // input (quotes and escapes only shorten a word).
  if (trail.open.size() != 1 || trail.depth != 0) std::abort();
  auto noHosts = [](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    return std::unexpected(host);
  };
  source::ConfigRead read{std::move(tree), trail.paths, trail.doubts};
  for (const auto& name : source::NginxListing(read, "192.0.2.10", 443, noHosts).sites)
    if (name.empty() || name.find_first_of(" \t\r\n;{}\"'*~") != std::string::npos || name.size() > size) std::abort();
  return 0;
}
