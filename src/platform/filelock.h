// An exclusive lock on a file (flock) that keeps two processes from working
// on the same files at once. Held from Acquire() until the owner goes away;
// the kernel drops it with the process, so a killed run never leaves it behind.
#pragma once

#include <expected>
#include <string>

#include "platform/files.h"

namespace platform {

struct FileLock {
  explicit FileLock(std::string path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting: true when this owner holds it now, false
  // when another process holds it. The file is created 0600 when missing,
  // whatever the file-creation mask; an
  // error means it could not be opened or locked.
  [[nodiscard]] std::expected<bool, FileError> Acquire();

  // Takes the lock shared with other readers, without waiting: false while a
  // process holds it exclusively. A missing lock file is not created (a
  // reader writes nothing): no run has held it, and true is returned.
  [[nodiscard]] std::expected<bool, FileError> AcquireShared();

 private:
  std::expected<bool, FileError> take(int operation);

  std::string path_;
  int fd_ = -1;
};

}  // namespace platform
