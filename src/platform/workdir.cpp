#include "platform/workdir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

constexpr const char* kSelf = "/proc/self/exe";

}  // namespace

std::expected<std::string, std::string> ExecutableDirectory() {
  std::error_code ec;
  // The link names the file the kernel runs, with every symbolic link of the
  // path it was started by already followed.
  std::filesystem::path exe = std::filesystem::read_symlink(kSelf, ec);
  if (ec) return std::unexpected(std::string("read ") + kSelf + ": " + ec.message());
  if (!exe.is_absolute() || !exe.has_parent_path())
    return std::unexpected(std::string("read ") + kSelf + ": not an absolute path: " + exe.string());
  return exe.parent_path().string();
}

std::expected<void, std::string> EnterExecutableDirectory() {
  auto dir = ExecutableDirectory();
  if (!dir) return std::unexpected(dir.error());
  if (chdir(dir->c_str()) != 0) return std::unexpected("chdir " + *dir + ": " + std::strerror(errno));
  return {};
}

}  // namespace platform
