// An exclusive lock (flock) that keeps two processes from working on the same
// files at once: on a lock file and on the directory that holds it. Held from
// Acquire() until Release() or the owner goes away; the kernel drops it with
// the process, so a killed run never leaves it behind.
//
// The directory's lock is what lets a holder that must create no file (a
// dry run, a status) exclude the others while the lock file does not exist
// yet; the file's lock keeps the arrangement with programs that know only
// the file.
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
  // whatever the file-creation mask; an error means it could not be opened
  // or locked, or is not a regular file.
  [[nodiscard]] std::expected<bool, FileError> Acquire();

  // The same, but a missing lock file is not created: the directory's lock
  // alone keeps the others out meanwhile.
  [[nodiscard]] std::expected<bool, FileError> AcquireExisting();

  // Takes the lock shared with other readers, without waiting: false while a
  // process holds it exclusively. A missing lock file is not created (a
  // reader writes nothing).
  [[nodiscard]] std::expected<bool, FileError> AcquireShared();

  // Gives the lock up; acquiring again is allowed.
  void Release();

 private:
  std::expected<bool, FileError> take(int operation, bool create);
  std::expected<bool, FileError> takeFile(int operation, bool create);
  std::expected<bool, FileError> lockDescriptor(int descriptor, int operation, const std::string& name);

  std::string path_;
  int directory_ = -1;
  int fd_ = -1;
};

}  // namespace platform
