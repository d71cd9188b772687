#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/tempfile.h"
#include "platform/umask.h"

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
  const mode_t mode = exists ? (old.st_mode & 07777) : (newMode & ~CurrentUmask());

  auto temp = TemporaryFile::Create(directoryOf(target));
  if (!temp) return std::unexpected(failure(temp.error().step, path, temp.error().code));
  if (fchmod(temp->fd(), mode) != 0) return std::unexpected(failure("chmod", path, errno));
  if (exists && geteuid() == 0 && fchown(temp->fd(), old.st_uid, old.st_gid) != 0)
    return std::unexpected(failure("chown", path, errno));
  if (!writeAll(temp->fd(), data)) return std::unexpected(failure("write", path, errno));
  if (auto done = temp->Commit(target); !done) return std::unexpected(failure(done.error().step, path, done.error().code));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace platform
