#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "platform/tempfile.h"
#include "platform/umask.h"

namespace platform {

namespace {


// Reads what is left of `fd` and closes it; more than `limit` bytes is a
// refusal.
std::expected<std::string, FileError> readAndClose(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return std::unexpected(Failure("read", path, code));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      return std::unexpected(Refusal(path, "more than " + SizeText(limit)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The refusal of what is there in the place of a file: "Is a directory" as
// the system says it, or "not a regular file" for a pipe, device or socket.
FileError notAFile(const std::string& op, const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return FileError{EISDIR, op + " " + path + ": " + std::strerror(EISDIR), true};
  return FileError{EINVAL, op + " " + path + ": not a regular file", true};
}

}  // namespace

FileError Failure(const std::string& op, const std::string& path, int code) {
  return FileError{code, op + " " + path + ": " + std::strerror(code)};
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool FileError::missing() const { return code == ENOENT; }

std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// An input that is not read at all: not a regular file, or too large.
FileError Refusal(const std::string& path, const std::string& why) {
  return FileError{EINVAL, "read " + path + ": " + why, true};
}

std::expected<std::string, FileError> ReadFile(const std::string& path) { return ReadLimited(path, SIZE_MAX); }

std::expected<void, FileError> WriteFile(const std::string& path, const std::string& data, mode_t newMode) {
  auto file = PendingFile::Open(path, newMode);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->Write(data.data(), data.size()); !w) return w;
  return file->Commit();
}

std::expected<std::string, FileError> ReadLimited(const std::string& path, size_t limit) {
  // Non-blocking, so that opening a pipe nobody writes does not wait.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Failure("open", path, errno));
  auto refuse = [&](const std::string& why) {
    close(fd);
    return std::unexpected(Refusal(path, why));
  };
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int code = errno;
    close(fd);
    return std::unexpected(Failure("stat", path, code));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return std::unexpected(notAFile("read", path, st.st_mode));
  }
  if (static_cast<uintmax_t>(st.st_size) > limit) return refuse("more than " + SizeText(limit));
  // The file may grow while it is read.
  return readAndClose(fd, path, limit);
}

bool Holds(const std::string& path, const std::string& data) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != data.size())
    return false;
  auto now = ReadFile(path);
  return now && *now == data;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

namespace {

std::expected<void, FileError> fileKind(const std::string& path, bool directoryToo) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Failure("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode) && !(directoryToo && S_ISDIR(st.st_mode)))
    return std::unexpected(notAFile("read", path, st.st_mode));
  return {};
}

}  // namespace

std::expected<void, FileError> RegularOrAbsent(const std::string& path) { return fileKind(path, false); }

std::expected<void, FileError> NothingThatWaits(const std::string& path) { return fileKind(path, true); }

std::expected<std::vector<std::string>, FileError> ListDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return std::unexpected(Failure("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) return std::unexpected(Failure("readdir", path, errno));
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Glob(const std::string& pattern) {
  glob_t found{};
  int rc = glob(pattern.c_str(), 0, nullptr, &found);
  std::unique_ptr<glob_t, void (*)(glob_t*)> owned(&found, globfree);
  if (rc == GLOB_NOSPACE) throw std::bad_alloc();
  std::vector<std::string> paths;
  if (rc != 0) return paths;
  paths.reserve(found.gl_pathc);
  for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  return paths;
}

PendingFile::PendingFile(int fd, std::string path, std::string temp)
    : fd_(fd), path_(std::move(path)), temp_(std::move(temp)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), temp_(std::move(other.temp_)) {}

PendingFile::~PendingFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

std::expected<PendingFile, FileError> PendingFile::Open(const std::string& path, mode_t newMode) {
  struct stat old{};
  const bool present = lstat(path.c_str(), &old) == 0;
  // A pipe, a device or a directory there is no file of the program's: it
  // stays, and the write is refused. A link is replaced like a file, never
  // written through.
  if (present && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode))
    return std::unexpected(notAFile("write", path, old.st_mode));
  const bool exists = present && S_ISREG(old.st_mode);
  const mode_t mode = exists ? (old.st_mode & 07777) : (newMode & ~CurrentUmask());

  // What an interrupted earlier write left behind goes first, so that such
  // files do not pile up (html/ is published by the web server).
  RemoveStaleTemporaryFiles(DirectoryOf(path));
  std::string temp = DirectoryOf(path) + "/" + kTemporaryPattern;
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Failure("open", path, errno));
  PendingFile file(fd, path, temp);
  if (fchmod(fd, mode) != 0) return std::unexpected(file.fail("chmod", errno));
  if (exists && geteuid() == 0 && fchown(fd, old.st_uid, old.st_gid) != 0)
    return std::unexpected(file.fail("chown", errno));
  return file;
}

FileError PendingFile::fail(const char* op, int code) { return Failure(op, path_, code); }

std::expected<void, FileError> PendingFile::Write(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd_, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, FileError> PendingFile::SetMode(mode_t mode) {
  if (fchmod(fd_, mode) != 0) return std::unexpected(fail("chmod", errno));
  return {};
}

std::expected<void, FileError> PendingFile::Commit() {
  if (fsync(fd_) != 0) return std::unexpected(fail("sync", errno));
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return std::unexpected(fail("close", errno));
  if (rename(temp_.c_str(), path_.c_str()) != 0) return std::unexpected(fail("rename", errno));
  temp_.clear();
  // A crash right after the rename must not bring the old file back.
  if (auto synced = SyncDirectory(DirectoryOf(path_)); !synced) return std::unexpected(fail("sync", synced.error()));
  return {};
}

std::expected<void, FileError> WritePublicFile(const std::string& path, const std::string& data) {
  UmaskScope readable(022);
  return WriteFile(path, data, 0644);
}

}  // namespace platform
