/*
 * Serves a file line by line from a buffer that grows by a chunk whenever it holds no complete
 * line. OpenRegular checks the opened descriptor with fstat and passes it, with the limit, to a
 * reader; Next looks in the buffer first and reads from the file when no line feed is left there.
 * End of file closes the descriptor and sets fd_ to -1, which tells Next that the rest of the
 * buffer is the last line.
 */
#include "platform/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Below the size whose release makes the allocator tidy its whole heap.
constexpr size_t kChunk = 1 << 14;

}  // namespace

LineReader::LineReader(int fd, std::string path, FileId id) : fd_(fd), path_(std::move(path)), id_(id) {}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      id_(other.id_),
      buf_(std::move(other.buf_)),
      pos_(other.pos_),
      limit_(other.limit_),
      taken_(other.taken_) {}

LineReader::~LineReader() {
  if (fd_ >= 0) close(fd_);
}

std::expected<LineReader, FileError> LineReader::OpenRegular(const std::string& path, size_t limit) {
  // Non-blocking, so that opening a FIFO nobody writes does not wait.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Failure("open", path, errno));
  struct stat st{};
  std::expected<LineReader, FileError> out = std::unexpected(FileError{});
  if (fstat(fd, &st) != 0) {
    out = std::unexpected(Failure("stat", path, errno));
  } else if (S_ISDIR(st.st_mode)) {
    out = std::unexpected(FileError{EISDIR, "read " + path + ": " + std::strerror(EISDIR), true});
  } else if (!S_ISREG(st.st_mode)) {
    out = std::unexpected(Refusal(path, "not a regular file"));
  } else if (static_cast<uintmax_t>(st.st_size) > limit) {
    out = std::unexpected(Refusal(path, "more than " + SizeText(limit)));
  } else {
    LineReader reader(fd, path, FileId{st.st_dev, st.st_ino});
    reader.limit_ = limit;
    return reader;
  }
  close(fd);
  return out;
}

std::expected<LineReader::Line, FileError> LineReader::Next() {
  size_t searched = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      Line line{buf_.substr(pos_, nl - pos_), false};
      pos_ = nl + 1;
      return line;
    }
    // "a\nb" gives "a", then "b" with end set; "a\n" gives "a", then an empty text with end set.
    // Further calls repeat the empty end line.
    if (fd_ < 0) {
      Line line{buf_.substr(pos_), true};
      pos_ = buf_.size();
      return line;
    }
    // Drop what was consumed before growing the buffer, so that a long file
    // is never copied over and over.
    buf_.erase(0, pos_);
    pos_ = 0;
    // What is left in the buffer holds no line feed, so the next search starts at the new bytes.
    searched = buf_.size();
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    ssize_t n = read(fd_, buf_.data() + old, kChunk);
    if (n < 0) {
      int code = errno;
      buf_.resize(old);
      if (code == EINTR) continue;
      return std::unexpected(Failure("read", path_, code));
    }
    buf_.resize(old + static_cast<size_t>(n));
    taken_ += static_cast<size_t>(n);
    if (taken_ > limit_) return std::unexpected(Refusal(path_, "more than " + SizeText(limit_)));
    if (n == 0) {
      close(fd_);
      fd_ = -1;
    }
  }
}

}  // namespace platform
