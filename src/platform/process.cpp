#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// Everything the child writes to `fd` until it closes its end.
std::expected<std::string, int> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}

}  // namespace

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
  if (!path) return {"", path.error()};

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {"", "exec: " + quoted(program) + ": pipe: " + std::strerror(errno)};
  Descriptor readEnd{ends[0]}, writeEnd{ends[1]};

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.fd, STDOUT_FILENO);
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
  if (rc != 0) return {"", "exec: " + quoted(program) + ": " + std::strerror(rc)};
  close(writeEnd.fd);
  writeEnd.fd = -1;

  ProcessResult result;
  auto output = readAll(readEnd.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {"", quoted(program) + ": wait: " + std::strerror(errno)};
  }
  if (output) result.output = std::move(*output);
  else result.error = quoted(program) + ": reading its output: " + std::strerror(output.error());
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result.error = quoted(program) + ": " + statusText(status);
  return result;
}

}  // namespace platform
