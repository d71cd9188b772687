#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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


struct Started {
  pid_t pid = 0;
  int output = -1;  // read end of the program's output; the caller closes it
  int errors = -1;  // read end of its standard error, -1 when joined with the output
};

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

namespace {

std::vector<char*> environmentWith(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& entry : extra) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  return env;
}

// Starts `program` with `args`, standard input from /dev/null, standard
// output into one pipe and standard error into another. With `environment`
// (the limited run) these entries are added to this process's environment,
// standard error joins standard output and the program gets a process group of its own, so that a time
// limit ends whatever it started too.
std::expected<Started, std::string> start(const std::string& program, const std::vector<std::string>& args,
                                          const std::vector<std::string>* environment) {
  auto path = LookPath(program);
  if (!path) return std::unexpected(path.error());

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("exec: " + quoted(program) + ": pipe: " + std::strerror(errno));
  Descriptor readEnd{ends[0]}, writeEnd{ends[1]};
  Descriptor errRead, errWrite;
  if (!environment) {
    int errEnds[2];
    if (pipe2(errEnds, O_CLOEXEC) != 0)
      return std::unexpected("exec: " + quoted(program) + ": pipe: " + std::strerror(errno));
    errRead.fd = errEnds[0];
    errWrite.fd = errEnds[1];
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, environment ? writeEnd.fd : errWrite.fd, STDERR_FILENO);
  // Descriptors of this process (the system-log socket, open files) are not
  // the program's business.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = environment ? environmentWith(*environment) : std::vector<char*>{};

  SpawnAttributes sa;
  if (environment) {
    posix_spawnattr_setpgroup(&sa.attr, 0);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa.actions, &sa.attr, argv.data(), environment ? env.data() : environ);
  if (rc != 0) return std::unexpected("exec: " + quoted(program) + ": " + std::strerror(rc));
  Started started{pid, readEnd.fd, errRead.fd};
  readEnd.fd = -1;
  errRead.fd = -1;
  return started;
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  auto started = start(program, args, nullptr);
  if (!started) return {"", "", started.error()};
  const pid_t pid = started->pid;
  Descriptor readEnd{started->output}, errRead{started->errors};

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

namespace platform {

namespace {

// The descriptor that becomes readable when the child ends, so that one
// poll waits for its output, its end and the time limit together.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

enum class Chunk { Data, Empty, End };

// Reads what the pipe holds now into `out` (up to `limit` bytes kept, the
// rest read and dropped).
Chunk readAvailable(int fd, std::string& out, size_t limit) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR ? Chunk::Data : errno == EAGAIN ? Chunk::Empty : Chunk::End;
  if (n == 0) return Chunk::End;
  size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, out.size()));
  out.append(buf, keep);
  return Chunk::Data;
}

}  // namespace

ProcessResult RunLimited(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, std::chrono::milliseconds limit,
                         size_t outputLimit) {
  auto started = start(program, args, &environment);
  if (!started) return {"", "", started.error()};
  const pid_t pid = started->pid;
  Descriptor readEnd{started->output};
  Descriptor ended{openPidfd(pid)};

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool reading = true, exited = false, timedOut = false;
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{reading ? readEnd.fd : -1, POLLIN, 0}, {ended.fd, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents && readAvailable(readEnd.fd, result.output, outputLimit) == Chunk::End) reading = false;
    // Without a process descriptor the end of the output stands for the end.
    if (fds[1].revents || (ended.fd < 0 && !reading)) exited = true;
  }
  if (timedOut) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {result.output, "", quoted(program) + ": wait: " + std::strerror(errno)};
  }
  // What the program wrote before it ended; a descendant that keeps the
  // pipe open is not waited for.
  if (reading) {
    fcntl(readEnd.fd, F_SETFL, O_NONBLOCK);
    while (readAvailable(readEnd.fd, result.output, outputLimit) == Chunk::Data) {
    }
  }
  if (timedOut)
    result.error = quoted(program) + ": killed after the time limit of " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds";
  else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    result.error = quoted(program) + ": " + statusText(status);
  return result;
}

}  // namespace platform
