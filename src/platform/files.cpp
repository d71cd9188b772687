#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

std::string sizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// An input that is not read at all: not a regular file, or too large.
FileError refusal(const std::string& path, const std::string& why) {
  return FileError{EINVAL, "read " + path + ": " + why, true};
}

// Reads what is left of `fd` and closes it; more than `limit` bytes is a
// refusal.
std::expected<std::string, FileError> readAndClose(int fd, const std::string& path, size_t limit) {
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
    if (out.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      return std::unexpected(refusal(path, "more than " + sizeText(limit)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

bool FileError::missing() const { return code == ENOENT; }

std::expected<std::string, FileError> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  return readAndClose(fd, path, SIZE_MAX);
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

std::expected<std::string, FileError> ReadLimited(const std::string& path, size_t limit) {
  // Non-blocking, so that opening a pipe nobody writes does not wait.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  auto refuse = [&](const std::string& why) {
    close(fd);
    return std::unexpected(refusal(path, why));
  };
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int code = errno;
    close(fd);
    return std::unexpected(failure("stat", path, code));
  }
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (static_cast<uintmax_t>(st.st_size) > limit) return refuse("more than " + sizeText(limit));
  // The file may grow while it is read.
  return readAndClose(fd, path, limit);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace platform
