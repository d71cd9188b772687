#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/utf8.h"

extern char** environ;

namespace platform {

namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The program ignores SIGPIPE for its own sockets; a started program gets
// the default back, as it would from a shell.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Everything the child writes to its standard output and standard error
// until it closes both, read as it comes so that neither pipe fills up.
std::expected<void, int> readBoth(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  char buf[65536];
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      if (n == 0) {
        fds[i].fd = -1;  // poll passes over negative descriptors
        --open;
        continue;
      }
      into[i]->append(buf, static_cast<size_t>(n));
    }
  }
  return {};
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}

}  // namespace

std::string OneLine(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = TrimSpace(std::string_view(text).substr(start, end - start));
    if (!line.empty()) out += (out.empty() ? "" : "; ") + std::string(line);
    start = end + 1;
  }
  return out;
}

std::expected<std::string, std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "";
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      // An empty entry stands for the working directory.
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
      start = end + 1;
    }
  }
  return std::unexpected("exec: " + quoted(name) + ": executable file not found in $PATH");
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  auto path = LookPath(program);
  if (!path) return {"", "", path.error()};

  int ends[2], errEnds[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {"", "", "exec: " + quoted(program) + ": pipe: " + std::strerror(errno)};
  Descriptor readEnd{ends[0]}, writeEnd{ends[1]};
  if (pipe2(errEnds, O_CLOEXEC) != 0) return {"", "", "exec: " + quoted(program) + ": pipe: " + std::strerror(errno)};
  Descriptor errRead{errEnds[0]}, errWrite{errEnds[1]};

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, errWrite.fd, STDERR_FILENO);
  // Descriptors of this process (the system-log socket, open files) are not
  // the program's business.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnAttributes sa;
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) return {"", "", "exec: " + quoted(program) + ": " + std::strerror(rc)};
  close(writeEnd.fd);
  writeEnd.fd = -1;
  close(errWrite.fd);
  errWrite.fd = -1;

  ProcessResult result;
  auto read = readBoth(readEnd.fd, errRead.fd, result.output, result.errors);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {"", "", quoted(program) + ": wait: " + std::strerror(errno)};
  }
  if (!read) result.error = quoted(program) + ": reading its output: " + std::strerror(read.error());
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result.error = quoted(program) + ": " + statusText(status);
  return result;
}

}  // namespace platform
