// Whole-file reads and writes. Every whole-file write of the program goes
// through WriteFile or PendingFile: a temporary file beside the target,
// renamed over it, so that a full disk or a crash never leaves a truncated
// or empty file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace platform {

struct FileError {
  int code = 0;      // errno of the failing step
  std::string text;  // "open ../etc/x: No such file or directory"
  bool refused = false;  // ReadLimited: not a regular file, or too large
  bool missing() const;
};

// The error of `op` on `path` that failed with errno `code`.
FileError Failure(const std::string& op, const std::string& path, int code);

// The directory that holds `path`: "." for a bare name, "/" for one at the root.
std::string DirectoryOf(const std::string& path);

// Reads a regular file whole, a symbolic link followed. Opened without
// waiting, so that a pipe planted there cannot hold the run: anything but a
// regular file is a refusal naming the path.
std::expected<std::string, FileError> ReadFile(const std::string& path);

// Replaces the file's content atomically (PendingFile). An existing file
// keeps its mode and owner; a new one gets `newMode` less the process's
// file-creation mask. A symbolic link is replaced by the file, never written
// through; anything else that is not a regular file is refused. Directories
// are not made.
std::expected<void, FileError> WriteFile(const std::string& path, const std::string& data, mode_t newMode);

// WriteFile for a file the web server's own user reads (certificates, the
// verification page): 0644 whatever the file-creation mask.
std::expected<void, FileError> WritePublicFile(const std::string& path, const std::string& data);

// Whether the file at `path` already holds exactly `data`, so that writing
// it again would change nothing but its time stamps (and cost a sync of the
// disk). A file that cannot be read does not.
bool Holds(const std::string& path, const std::string& data);

bool Exists(const std::string& path);

// Succeeds when `path` is a regular file (a symbolic link followed) or
// nothing at all; a pipe, device, socket or directory there is a refusal
// naming the path ("read PATH: not a regular file"). Looks without opening,
// so nothing there can make it wait.
std::expected<void, FileError> RegularOrAbsent(const std::string& path);

// Succeeds unless `path` is a pipe, a device or a socket (a symbolic link
// followed): what an open or a read may wait on for ever or never finish.
// The refusal names the path as RegularOrAbsent's does. A directory passes:
// every read or write of one fails at once with an error that names it.
std::expected<void, FileError> NothingThatWaits(const std::string& path);

// The names of a directory's entries, files and sub-directories alike,
// sorted by their bytes; without "." and "..".
std::expected<std::vector<std::string>, FileError> ListDirectory(const std::string& path);

// The paths that the shell-style `pattern` matches, as glob(3) finds them
// with no flags: "*", "?" and "[...]" in any part of the path, a leading "."
// of a name matched only by a "." written in the pattern, a backslash
// quoting the character after it, the paths sorted. Nothing matched, and a
// directory that cannot be read, give an empty list; only a lack of memory
// is an error (std::bad_alloc).
std::vector<std::string> Glob(const std::string& pattern);

// Reads a regular file of at most `limit` bytes whole. Anything else (a
// device, a pipe, a directory) and a larger file are errors naming the path:
// an input that never ends must not fill the memory.
std::expected<std::string, FileError> ReadLimited(const std::string& path, size_t limit);

// The refusal ReadLimited and its kin give for `path`: "read PATH: WHY",
// marked refused. A size in words: "64 MiB", "100 bytes".
FileError Refusal(const std::string& path, const std::string& why);
std::string SizeText(size_t bytes);

// A file that replaces `path` only when committed: the data goes to a
// temporary file beside it, which Commit syncs and renames over `path`.
// Dropped uncommitted (a failed step, an early return), the temporary file is
// removed and `path` is as it was. Opening one removes the stale temporary
// files of killed writes in the directory; Commit syncs the directory after
// the rename. An existing regular file keeps its mode and
// owner; otherwise the file gets `newMode` less the file-creation mask.
// `path` itself is replaced: a symbolic link there is not followed; a pipe,
// device or directory there is refused. The temporary file is created
// exclusively by this process (never one that exists, never through a link);
// the stale ones removed carry the program's own naming.
class PendingFile {
 public:
  static std::expected<PendingFile, FileError> Open(const std::string& path, mode_t newMode);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  std::expected<void, FileError> Write(const char* data, size_t size);
  std::expected<void, FileError> SetMode(mode_t mode);
  std::expected<void, FileError> Commit();

 private:
  PendingFile(int fd, std::string path, std::string temp);
  FileError fail(const char* op, int code);

  int fd_ = -1;
  std::string path_;
  std::string temp_;
};

}  // namespace platform
