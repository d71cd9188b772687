// Whole-file reads and writes. Every whole-file write of the program goes
// through WriteFile: a temporary file beside the target (TemporaryFile),
// renamed over it, so that a full disk or a crash never leaves a truncated
// or empty file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

namespace platform {

struct FileError {
  int code = 0;      // errno of the failing step
  std::string text;  // "open ../etc/x: No such file or directory"
  bool refused = false;  // ReadLimited: not a regular file, or too large
  bool missing() const;
};

std::expected<std::string, FileError> ReadFile(const std::string& path);

// Replaces the file's content atomically. An existing file keeps its mode and
// owner; a new one gets `newMode` less the process's file-creation mask. A
// symbolic link is written through to its target. Directories are not made.
// Stale temporary files of an interrupted earlier write in the target's
// directory are removed; the directory is synced after the rename.
std::expected<void, FileError> WriteFile(const std::string& path, const std::string& data, mode_t newMode);

bool Exists(const std::string& path);

// Reads a regular file of at most `limit` bytes whole. Anything else (a
// device, a pipe, a directory) and a larger file are errors naming the path:
// an input that never ends must not fill the memory.
std::expected<std::string, FileError> ReadLimited(const std::string& path, size_t limit);

}  // namespace platform
