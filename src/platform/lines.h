// Buffered line reading over an open file, with the file's identity
// (device and inode) for callers that must notice a file they are already
// reading.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "platform/files.h"

namespace platform {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

class LineReader {
 public:
  // A reader of the open file `fd`, which it owns from then on, as the file
  // `path` whose identity is `id`.
  LineReader(int fd, std::string path, FileId id);
  // Opens `path`, a regular file of at most `limit` bytes: anything else is
  // refused without a wait (a FIFO nobody writes, a device), and a file that
  // grows past `limit` while it is read gives a read error. A directory is
  // refused with EISDIR.
  static std::expected<LineReader, FileError> OpenRegular(const std::string& path, size_t limit);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  ~LineReader();

  struct Line {
    std::string text;  // without its "\n"
    bool end = false;  // the input ended while reading it (no "\n" followed)
  };
  // The next line, up to and without its "\n"; no length limit.
  std::expected<Line, FileError> Next();

  const std::string& path() const { return path_; }
  FileId id() const { return id_; }

 private:
  int fd_ = -1;  // -1 once the input is wholly in the buffer
  std::string path_;
  FileId id_;
  std::string buf_;
  size_t pos_ = 0;  // start of the unread part of buf_
  size_t limit_ = SIZE_MAX;  // bytes the file may hold
  size_t taken_ = 0;         // bytes read from the file so far
};

}  // namespace platform
