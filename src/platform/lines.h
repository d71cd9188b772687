// Buffered line reading over an open file or a text in memory, with the
// file's identity (device and inode) for callers that must notice a file
// they are already reading.
#pragma once

#include <sys/types.h>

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
  // A reader over `text`, as if it were the content of the file `path` whose
  // identity is `id`.
  static LineReader FromText(std::string text, std::string path = "", FileId id = {});
  static std::expected<LineReader, FileError> Open(const std::string& path);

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
  LineReader(int fd, std::string path, FileId id);

  int fd_ = -1;  // -1 once the input is wholly in the buffer
  std::string path_;
  FileId id_;
  std::string buf_;
  size_t pos_ = 0;  // start of the unread part of buf_
};

}  // namespace platform
