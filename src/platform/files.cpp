#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

namespace {

FileError failure(const std::string& op, const std::string& path, int code) {
  return FileError{code, op + " " + path + ": " + std::strerror(code)};
}

// The file a write lands in: a symbolic link is followed to its target, even
// when that target does not exist yet.
std::string writeTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = readlink(current.c_str(), buf, sizeof buf - 1);
    if (n < 0) return current;
    std::string target(buf, n);
    if (target.empty() || target[0] != '/') {
      auto slash = current.rfind('/');
      target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
    current = target;
  }
  return current;
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool FileError::missing() const { return code == ENOENT; }

std::expected<std::string, FileError> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return std::unexpected(failure("read", path, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::expected<void, FileError> WriteFile(const std::string& path, const std::string& data, mode_t newMode) {
  const std::string target = writeTarget(path);
  struct stat old{};
  const bool exists = stat(target.c_str(), &old) == 0;
  const mode_t mode = exists ? (old.st_mode & 07777) : (newMode & ~currentUmask());

  std::string temp = directoryOf(target) + "/.tmp-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  auto abandon = [&](const char* op) {
    int code = errno;
    close(fd);
    unlink(temp.c_str());
    return std::unexpected(failure(op, path, code));
  };
  if (fchmod(fd, mode) != 0) return abandon("chmod");
  if (exists && geteuid() == 0 && fchown(fd, old.st_uid, old.st_gid) != 0) return abandon("chown");
  if (!writeAll(fd, data)) return abandon("write");
  if (fsync(fd) != 0) return abandon("sync");
  if (close(fd) != 0) {
    int code = errno;
    unlink(temp.c_str());
    return std::unexpected(failure("close", path, code));
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    int code = errno;
    unlink(temp.c_str());
    return std::unexpected(failure("rename", path, code));
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

std::expected<std::vector<std::string>, FileError> ListDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return std::unexpected(failure("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) return std::unexpected(failure("readdir", path, errno));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform
