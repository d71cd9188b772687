#include "platform/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform {

namespace {

constexpr std::string_view kPrefix = ".tmp-";
constexpr size_t kRandomPart = 6;  // the XXXXXX of mkostemp

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A crash right after the rename must not bring the old file back: the
// directory entry is made durable too. A directory that cannot be opened
// for reading cannot be synced; the rename stands all the same.
std::expected<void, StepError> syncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  int rc = fsync(fd);
  int code = errno;
  close(fd);
  if (rc != 0 && code != EINVAL) return std::unexpected(StepError{"sync", code});
  return {};
}

}  // namespace

bool IsTemporaryName(const std::string& name) {
  if (name.size() != kPrefix.size() + kRandomPart || !name.starts_with(kPrefix)) return false;
  for (size_t i = kPrefix.size(); i < name.size(); ++i)
    if (!alnum(name[i])) return false;
  return true;
}

void RemoveStaleTemporaryFiles(const std::string& directory) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!IsTemporaryName(name)) continue;
    // Only regular files: a link or directory of that name is not ours.
    struct stat st{};
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    unlinkat(dirfd(dir.get()), name.c_str(), 0);
  }
}

std::expected<TemporaryFile, StepError> TemporaryFile::Create(const std::string& directory) {
  RemoveStaleTemporaryFiles(directory);
  std::string path = directory + "/" + std::string(kPrefix) + std::string(kRandomPart, 'X');
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(StepError{"open", errno});
  return TemporaryFile(fd, std::move(path));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

std::expected<void, StepError> TemporaryFile::Commit(const std::string& target) {
  if (fsync(fd_) != 0) return std::unexpected(StepError{"sync", errno});
  int rc = close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected(StepError{"close", errno});
  if (rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(StepError{"rename", errno});
  const std::string directory = path_.substr(0, path_.rfind('/'));
  path_.clear();
  return syncDirectory(directory);
}

}  // namespace platform
