// The temporary file of a whole-file write: ".tmp-XXXXXX" beside its target,
// removed again unless it was renamed over the target. A write that was
// killed leaves its temporary file behind; the next one made in the same
// directory removes such stale files of this naming first, so that they do
// not pile up (html/ is published by the web server).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

// A failed step ("open", "sync", "close", "rename") and its errno.
struct StepError {
  const char* step;
  int code;
};

class TemporaryFile {
 public:
  // Removes stale temporary files of `directory`, then makes a new one,
  // open for writing.
  static std::expected<TemporaryFile, StepError> Create(const std::string& directory);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Syncs and closes the file and renames it over `target`, then syncs the
  // directory so that the new name survives a crash. After success the file
  // is the target's and is no longer removed.
  std::expected<void, StepError> Commit(const std::string& target);

 private:
  TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;  // empty once committed
};

// True for the names TemporaryFile gives: ".tmp-" and six letters or digits.
bool IsTemporaryName(const std::string& name);

// Removes the regular files of `directory` that carry a temporary name.
void RemoveStaleTemporaryFiles(const std::string& directory);

}  // namespace platform
