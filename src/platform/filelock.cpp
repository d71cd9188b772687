#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/umask.h"

namespace platform {

namespace {

FileError failure(const std::string& op, const std::string& path, int code) {
  return FileError{code, op + " " + path + ": " + std::strerror(code)};
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileLock::FileLock(std::string path) : path(std::move(path)) {}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the last descriptor releases its lock.
  for (int* d : {&fd, &directory})
    if (*d >= 0) close(std::exchange(*d, -1));
}

std::expected<bool, FileError> FileLock::acquire() { return take(LOCK_EX, true); }

std::expected<bool, FileError> FileLock::acquireExisting() { return take(LOCK_EX, false); }

std::expected<bool, FileError> FileLock::acquireShared() { return take(LOCK_SH, false); }

std::expected<bool, FileError> FileLock::lockDescriptor(int descriptor, int operation, const std::string& name) {
  while (flock(descriptor, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(failure("lock", name, errno));
  }
  return true;
}

std::expected<bool, FileError> FileLock::take(int operation, bool create) {
  // Close-on-exec: a web server started by a reload must not inherit the
  // lock and keep it after the run has ended.
  if (directory < 0) {
    const std::string dir = directoryOf(path);
    directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return std::unexpected(failure("open", path, errno));
  }
  auto dirHeld = lockDescriptor(directory, operation, directoryOf(path));
  if (!dirHeld || !*dirHeld) return dirHeld;
  auto fileHeld = takeFile(operation, create);
  // Half a lock is none: the directory is not kept from the others.
  if (!fileHeld || !*fileHeld) flock(directory, LOCK_UN);
  return fileHeld;
}

std::expected<bool, FileError> FileLock::takeFile(int operation, bool create) {
  if (fd < 0) {
    // Without blocking, so that a pipe planted there cannot hold the run.
    // 0600 whatever mask the program was started with: under a mask such as
    // 0777 the owner could not open the file again at the next run.
    platform::UmaskScope ownerOnly(077);
    const int flags = O_NONBLOCK | O_CLOEXEC | (create ? O_RDWR | O_CREAT : O_RDONLY);
    fd = open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == ENOENT && !create) return true;
    if (fd < 0) return std::unexpected(failure("open", path, errno));
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(std::exchange(fd, -1));
      return std::unexpected(Refusal(path, "not a regular file"));
    }
  }
  return lockDescriptor(fd, operation, path);
}

}  // namespace platform
