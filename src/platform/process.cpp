#include "platform/process.h"

#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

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

// This process's environment with the "NAME=value" entries of `extra`,
// which take the place of inherited entries of the same name: a program
// reads the first entry of a name, and an inherited one must not win.
std::vector<char*> environmentWith(const std::vector<std::string>& extra) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view name = nameOf(*e);
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return nameOf(x) == name; }))
      env.push_back(*e);
  }
  for (const auto& entry : extra) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  return env;
}

// Starts `program` with `args`, standard input from /dev/null, standard
// output into one pipe and standard error into another (or into the same
// one with `joinErrors`), in a process group of its own, so that a time
// limit ends whatever it started too. With `environment` these entries are
// added to this process's environment.
std::expected<Started, std::string> start(const std::string& program, const std::vector<std::string>& args,
                                          const std::vector<std::string>* environment, bool joinErrors) {
  auto path = LookPath(program);
  if (!path) return std::unexpected(path.error());

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("exec: " + quoted(program) + ": pipe: " + std::strerror(errno));
  Descriptor readEnd{ends[0]}, writeEnd{ends[1]};
  Descriptor errRead, errWrite;
  if (!joinErrors) {
    int errEnds[2];
    if (pipe2(errEnds, O_CLOEXEC) != 0)
      return std::unexpected("exec: " + quoted(program) + ": pipe: " + std::strerror(errno));
    errRead.fd = errEnds[0];
    errWrite.fd = errEnds[1];
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, joinErrors ? writeEnd.fd : errWrite.fd, STDERR_FILENO);
  // Descriptors of this process (the system-log socket, open files) are not
  // the program's business.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = environment ? environmentWith(*environment) : std::vector<char*>{};

  SpawnAttributes sa;
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa.actions, &sa.attr, argv.data(), environment ? env.data() : environ);
  if (rc != 0) return std::unexpected("exec: " + quoted(program) + ": " + std::strerror(rc));
  Started started{pid, readEnd.fd, errRead.fd};
  readEnd.fd = -1;
  errRead.fd = -1;
  return started;
}

// The descriptor that becomes readable when the child ends, so that one
// poll waits for its output, its end and the time limit together.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

enum class Chunk { Data, Empty, End };

// Reads what the pipe holds now into `out` (up to `limit` bytes kept, the
// rest read and dropped).
constexpr size_t kChunk = 65536;

Chunk readAvailable(int fd, std::string& out, size_t limit) {
  char buf[kChunk];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR ? Chunk::Data : errno == EAGAIN ? Chunk::Empty : Chunk::End;
  if (n == 0) return Chunk::End;
  size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, out.size()));
  out.append(buf, keep);
  return Chunk::Data;
}

// What the pipe still holds once the program has ended: at most one pipe's
// worth, so that a descendant that keeps writing does not hold the run.
void drain(int fd, std::string& out, size_t limit) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  int capacity = fcntl(fd, F_GETPIPE_SZ);
  size_t reads = (capacity > 0 ? static_cast<size_t>(capacity) : kChunk) / kChunk + 1;
  while (reads-- > 0 && readAvailable(fd, out, limit) == Chunk::Data) {
  }
}

// For its lifetime this process is the subreaper of what it starts: a
// descendant whose parent ends (a daemon that forked away, a process that
// left its group with setsid) is handed to this process instead of to init,
// so that it stays a descendant that can be found and ended.
struct Subreaper {
  bool set = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  Subreaper() = default;
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  ~Subreaper() {
    if (set) prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

struct ProcessEntry {
  pid_t parent = 0;
  bool zombie = false;
};

// Every process that /proc shows, by its id: its parent and whether it has
// ended and waits to be reaped.
std::map<pid_t, ProcessEntry> processTable() {
  std::map<pid_t, ProcessEntry> table;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return table;
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    table[static_cast<pid_t>(pid)] = {static_cast<pid_t>(parent), state == 'Z' || state == 'X'};
  }
  return table;
}

// The descendants of this process in `table`.
std::vector<pid_t> descendantsIn(const std::map<pid_t, ProcessEntry>& table) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, entry] : table) children.emplace(entry.parent, pid);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{getpid()};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Kills every process that descends from this one, until none is left
// running (a process may start another while its siblings are killed), for
// at most a few seconds. Ended children of this process are reaped, all but
// `program`, whose status the caller waits for.
void endDescendants(pid_t program) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto table = processTable();
    bool running = false;
    for (pid_t pid : descendantsIn(table)) {
      const ProcessEntry& entry = table.at(pid);
      if (!entry.zombie) {
        kill(pid, SIGKILL);
        running = true;
      } else if (entry.parent == getpid() && pid != program) {
        waitpid(pid, nullptr, WNOHANG);
      }
    }
    if (!running || std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits for the started program to end, reading its output (and its
// standard error when separate) as it comes, the first `outputLimit` bytes
// of each kept. A program still running after `limit` is killed with its
// whole process group, and with `everything` with every process that
// descends from this one. A descendant that keeps a pipe open after the
// program ended is not waited for: what was written is taken as it stands.
ProcessResult finish(const std::string& program, const Started& started, std::chrono::milliseconds limit,
                     size_t outputLimit, bool everything = false) {
  const pid_t pid = started.pid;
  Descriptor pipes[2] = {{started.output}, {started.errors}};
  Descriptor ended{openPidfd(pid)};

  ProcessResult result;
  std::string* into[2] = {&result.output, &result.errors};
  bool reading[2] = {pipes[0].fd >= 0, pipes[1].fd >= 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool exited = false, timedOut = false;
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[3] = {{reading[0] ? pipes[0].fd : -1, POLLIN, 0},
                     {reading[1] ? pipes[1].fd : -1, POLLIN, 0},
                     {ended.fd, POLLIN, 0}};
    int n = poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents && readAvailable(pipes[i].fd, *into[i], outputLimit) == Chunk::End) reading[i] = false;
    }
    // Without a process descriptor the end of the output stands for the end.
    if (fds[2].revents || (ended.fd < 0 && !reading[0] && !reading[1])) exited = true;
  }
  if (timedOut) kill(-pid, SIGKILL);
  if (timedOut && everything) endDescendants(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {result.output, result.errors, quoted(program) + ": wait: " + std::strerror(errno)};
  }
  for (int i = 0; i < 2; ++i) {
    if (reading[i]) drain(pipes[i].fd, *into[i], outputLimit);
  }
  if (timedOut)
    result.error = quoted(program) + ": killed after the time limit of " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds";
  else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    result.error = quoted(program) + ": " + statusText(status);
  return result;
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  auto started = start(program, args, nullptr, false);
  if (!started) return {"", "", started.error()};
  return finish(program, *started, limit, std::numeric_limits<size_t>::max());
}

ProcessResult RunLimited(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, std::chrono::milliseconds limit,
                         size_t outputLimit) {
  Subreaper reaper;
  auto started = start(program, args, &environment, true);
  if (!started) return {"", "", started.error()};
  return finish(program, *started, limit, outputLimit, reaper.set);
}

}  // namespace platform
