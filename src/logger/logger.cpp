#include "logger/logger.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

namespace logger {

bool Verbose = false;
bool Quiet = false;
bool ConsoleOnStderr = false;

namespace {

EndHook endHook = nullptr;

constexpr std::string_view kTag = "[ZOR/Veltoria]";

struct Level {
  std::string_view word;
  int severity;
  bool fatal;
};

// Any word outside this table is handled like "Info".
constexpr std::array<Level, 8> kLevels{{
    {"Emergency", 0, true},
    {"Alert", 1, true},
    {"Critical", 2, true},
    {"Error", 3, true},
    {"Warning", 4, false},
    {"Notice", 5, false},
    {"Info", 6, false},
    {"Debug", 7, false},
}};

Level findLevel(std::string_view word) {
  for (const auto& level : kLevels)
    if (level.word == word) return level;
  return kLevels[6];
}

// A connected socket, closed when the holder goes.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// A log service that does not read (a stuck reader of a datagram socket, a
// stream listener that never accepts) must not hold the run: a send that
// waits longer fails and is ignored, a connect that does is a failure to
// connect. For local sockets the send limit bounds the connect as well.
constexpr timeval kLogLimit{1, 0};

int connectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kLogLimit, sizeof kLogLimit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  close(fd);
  return -1;
}

// A new connection per message: the log service may have gone away since the
// last one, and the program must notice that rather than lose messages.
int connectSyslog() {
  std::vector<std::string> paths;
  if (const char* env = std::getenv("RERUZAVAZAD_SYSLOG"); env && *env)
    paths.push_back(env);
  else
    paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  for (const auto& path : paths)
    for (int type : {SOCK_DGRAM, SOCK_STREAM})
      if (int fd = connectUnix(path, type); fd >= 0) return fd;
  return -1;
}

// `t` in local time. The program never changes its locale, so month names
// are the C locale's English abbreviations.
std::string formatTime(std::time_t t, const char* format) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

void printConsole(const std::string& message) {
  std::string line = Stamp() + " " + message + "\n";
  std::FILE* console = ConsoleOnStderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), console);
  std::fflush(console);
}

void send(int fd, int severity, const std::string& message) {
  std::string line = SyslogLine(severity, getpid(), std::time(nullptr), message);
  // Write errors on the connection are ignored.
  [[maybe_unused]] auto sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

}  // namespace

std::string text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string Stamp() { return formatTime(std::time(nullptr), "%Y/%m/%d %H:%M:%S"); }

std::string SyslogLine(int severity, long pid, long long now, const std::string& message) {
  // Facility 0 (kern), so the priority is the severity itself; the day of
  // the month is padded with a blank ("Dec  5").
  std::string line = "<" + std::to_string(severity) + ">" +
                     formatTime(static_cast<std::time_t>(now), "%b %e %H:%M:%S") + " " + std::string(kTag) + "[" +
                     std::to_string(pid) + "]: " + message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void LogMessage(std::string_view word, const std::string& message) {
  Socket conn{connectSyslog()};
  if (conn.fd < 0) Fatal("Error connecting to syslog");

  Level level = findLevel(word);
  if (level.fatal) {
    send(conn.fd, level.severity, message);
    close(conn.fd);
    conn.fd = -1;
    Fatal(message);
  }
  if (level.severity == 7) {
    if (!Verbose) return;
    printConsole(message);
  } else if (level.severity == 4 || level.severity == 5 || !Quiet) {
    printConsole(message);
  }
  send(conn.fd, level.severity, message);
}

void Plain(const std::string& message) {
  std::string line = Stamp() + " " + message;
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetEndHook(EndHook hook) { endHook = hook; }

void Fatal(const std::string& message) {
  std::fflush(stdout);
  Plain(message);
  if (EndHook hook = std::exchange(endHook, nullptr)) hook(1);
  std::exit(1);
}

}  // namespace logger
