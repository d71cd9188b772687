#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

std::expected<bool, FileError> FileLock::Acquire() {
  if (fd_ < 0) {
    // Close-on-exec: a web server started by a reload must not inherit the
    // lock and keep it after the run has ended.
    // 0600 whatever mask the program was started with: under a mask such as
    // 0777 the owner could not open the file again at the next run.
    platform::UmaskScope ownerOnly(077);
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected(failure("open", path_, errno));
  }
  return take(LOCK_EX);
}

std::expected<bool, FileError> FileLock::AcquireShared() {
  if (fd_ < 0) {
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) return true;
    if (fd_ < 0) return std::unexpected(failure("open", path_, errno));
  }
  return take(LOCK_SH);
}

std::expected<bool, FileError> FileLock::take(int operation) {
  while (flock(fd_, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(failure("lock", path_, errno));
  }
  return true;
}

}  // namespace platform
