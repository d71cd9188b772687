/*
 * Recognises temporary files by their name, clears leftover ones out of a directory, and flushes a
 * directory to disk. The clearing relies on the name test, so both follow the one pattern in the
 * header.
 */
#include "platform/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsTemporaryName(const std::string& name) {
  const std::string pattern = kTemporaryPattern;
  // The fixed part ends at the first "X", so it must not hold a capital X itself: here 13
  // characters, with six free ones after them.
  const size_t prefix = pattern.find('X');
  if (name.size() != pattern.size() || name.compare(0, prefix, pattern, 0, prefix) != 0) return false;
  for (size_t i = prefix; i < name.size(); ++i)
    if (!alnum(name[i])) return false;
  return true;
}

void RemoveStaleTemporaryFiles(const std::string& directory) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!IsTemporaryName(name)) continue;
    struct stat st{};
    // Looked up relative to the open directory, and without following links: a link shows as a
    // link and fails the regular-file test, whatever it points to.
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    unlinkat(dirfd(dir.get()), name.c_str(), 0);
  }
}

std::expected<void, int> SyncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  int rc = fsync(fd);
  // Saved before close, which may overwrite errno.
  int code = errno;
  close(fd);
  // Some file systems cannot sync a directory at all.
  if (rc != 0 && code != EINVAL) return std::unexpected(code);
  return {};
}

}  // namespace platform
