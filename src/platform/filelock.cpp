#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/umask.h"

namespace platform {

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  // Closing the last descriptor releases its lock.
  for (int* d : {&fd_, &directory_})
    if (*d >= 0) close(std::exchange(*d, -1));
}

std::expected<bool, FileError> FileLock::Acquire() { return take(LOCK_EX, true); }

std::expected<bool, FileError> FileLock::AcquireExisting() { return take(LOCK_EX, false); }

std::expected<bool, FileError> FileLock::AcquireShared() { return take(LOCK_SH, false); }

std::expected<bool, FileError> FileLock::lockDescriptor(int descriptor, int operation, const std::string& name) {
  while (flock(descriptor, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(Failure("lock", name, errno));
  }
  return true;
}

std::expected<bool, FileError> FileLock::take(int operation, bool create) {
  // Close-on-exec: a web server started by a reload must not inherit the
  // lock and keep it after the run has ended.
  if (directory_ < 0) {
    const std::string dir = DirectoryOf(path_);
    directory_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) return std::unexpected(Failure("open", path_, errno));
  }
  auto dirHeld = lockDescriptor(directory_, operation, DirectoryOf(path_));
  if (!dirHeld || !*dirHeld) return dirHeld;
  auto fileHeld = takeFile(operation, create);
  // Half a lock is none: the directory is not kept from the others.
  if (!fileHeld || !*fileHeld) flock(directory_, LOCK_UN);
  return fileHeld;
}

std::expected<bool, FileError> FileLock::takeFile(int operation, bool create) {
  if (fd_ < 0) {
    // Without blocking, so that a pipe planted there cannot hold the run.
    // 0600 whatever mask the program was started with: under a mask such as
    // 0777 the owner could not open the file again at the next run.
    platform::UmaskScope ownerOnly(077);
    const int flags = O_NONBLOCK | O_CLOEXEC | (create ? O_RDWR | O_CREAT : O_RDONLY);
    fd_ = open(path_.c_str(), flags, 0600);
    if (fd_ < 0 && errno == ENOENT && !create) return true;
    if (fd_ < 0) return std::unexpected(Failure("open", path_, errno));
    struct stat st{};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(std::exchange(fd_, -1));
      return std::unexpected(Refusal(path_, "not a regular file"));
    }
  }
  return lockDescriptor(fd_, operation, path_);
}

}  // namespace platform
