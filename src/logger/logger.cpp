#include "logger/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/utf8.h"

namespace logger {

bool Verbose = false;
bool Quiet = false;
bool ConsoleOnStderr = false;

namespace {

// The Held that keeps messages, from its Start to its Stop.
Held* holding = nullptr;

constexpr std::string_view kTag = "[ZOR/Veltoria]";

// The system log's severity of a level is its number.
int severity(Level level) { return static_cast<int>(level); }

bool fatal(Level level) { return severity(level) <= severity(Error); }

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
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A datagram socket connects at once and waits only in send, which waits
  // out the limit itself; a stream socket's connect may wait for a listener
  // that does not accept, and the send limit bounds both.
  const bool datagram = type == SOCK_DGRAM;
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | (datagram ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (!datagram) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kLogLimit, sizeof kLogLimit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  const int failure = errno;
  close(fd);
  errno = failure;
  return -1;
}

// The sockets tried for the system log, in order.
std::vector<std::string> syslogPaths() {
  if (const char* env = std::getenv("RERUZAVAZAD_SYSLOG"); env && *env) return {env};
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

// Why each socket of the system log could not be reached, in order.
using Failures = std::vector<std::pair<std::string, int>>;

// A new connection per message: the log service may have gone away since the
// last one, and the program must notice that rather than lose messages.
// `path` is the socket connected to; `failures` why the others were not.
int connectSyslog(std::string& path, Failures& failures) {
  for (const auto& candidate : syslogPaths()) {
    int why = 0;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      if (int fd = connectUnix(candidate, type); fd >= 0) {
        path = candidate;
        return fd;
      }
      // A socket of the other type answers the second attempt; its reason
      // is the one that counts.
      if (why == 0 || why == EPROTOTYPE) why = errno;
    }
    failures.emplace_back(candidate, why);
  }
  return -1;
}

// What a failed connection says of the socket: its real reason.
std::string syslogReason(int failure) {
  // A time-out is the send limit bounding a connect nobody accepts.
  if (failure == EAGAIN) return "no connection within " + std::to_string(kLogLimit.tv_sec) + " second";
  if (failure == ENOENT) return "no such socket";
  if (failure == ECONNREFUSED) return "connection refused (nothing reads the socket)";
  return std::strerror(failure);
}

// The fatal line of a system log that cannot be reached says where it was
// looked for, why each place failed and how to point the program at another
// socket.
[[noreturn]] void noSyslog(const Failures& failures) {
  std::string tried;
  for (const auto& [path, failure] : failures) tried += (tried.empty() ? "" : "; ") + path + ": " + syslogReason(failure);
  Fatal("Error connecting to syslog at " + tried + " (set RERUZAVAZAD_SYSLOG to the path of the system log's socket)");
}

// Set once a send waited out its limit: the log service stopped reading, and
// every further message would cost the same second. The run goes on with the
// console alone and says so once.
bool stalled = false;

// `t` in local time. The program never changes its locale, so month names
// are the C locale's English abbreviations.
std::string formatTime(std::time_t t, const char* format) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

// The message as one line for a terminal or a log, ended by a line feed:
// control characters and bytes that are not UTF-8 (a website's name, a
// hook's output, an answer) escaped in a visible form, so that no outside
// text moves the cursor, rewrites the terminal or forges another line. A
// final line feed of the message itself is the line's end.
std::string lineOf(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  return platform::Visible(message) + "\n";
}

void printConsole(const std::string& message) {
  std::string line = Stamp() + " " + lineOf(message);
  std::FILE* console = ConsoleOnStderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), console);
  std::fflush(console);
}

// Sends the line; on a full datagram queue waits for room up to the limit.
// False only when the limit passed.
bool sendWithin(int fd, const std::string& line) {
  for (bool waited = false;; waited = true) {
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) >= 0) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // ignored like every write error
    // A stream socket has waited out SO_SNDTIMEO in send already.
    int flags = fcntl(fd, F_GETFL);
    if (waited || flags < 0 || !(flags & O_NONBLOCK)) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(kLogLimit.tv_sec * 1000 + kLogLimit.tv_usec / 1000)) <= 0) return false;
  }
}

void send(int fd, const std::string& path, int severity, const std::string& message) {
  // The program never forks a copy of itself: its process id is asked once.
  static const long pid = getpid();
  std::string line = SyslogLine(severity, pid, std::time(nullptr), message);
  // Write errors on the connection are ignored, but for a time-out.
  if (sendWithin(fd, line)) return;
  stalled = true;
  printConsole("The system log at " + path + " took no message within " + std::to_string(kLogLimit.tv_sec) +
               " second; the rest of this run is not sent to it");
}

}  // namespace

std::string text(double v) {
  // Fixed notation, never an exponent (a version 100000 is not 1e+05); the
  // widest double, the smallest subnormal, takes 327 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string Stamp() { return formatTime(std::time(nullptr), "%Y/%m/%d %H:%M:%S"); }

std::string SyslogLine(int severity, long pid, long long now, const std::string& message) {
  // Facility 0 (kern), so the priority is the severity itself; the day of
  // the month is padded with a blank ("Dec  5").
  return "<" + std::to_string(severity) + ">" + formatTime(static_cast<std::time_t>(now), "%b %e %H:%M:%S") + " " +
         std::string(kTag) + "[" + std::to_string(pid) + "]: " + lineOf(message);
}

namespace {

// Connected to the system log, or -1 once it stalled; no socket that can be
// reached ends the run.
int openSyslog(std::string& path) {
  if (stalled) return -1;
  Failures failures;
  int fd = connectSyslog(path, failures);
  if (fd < 0) noSyslog(failures);
  return fd;
}

// A fatal message that is not held: sent, written on standard error, and the
// run ends.
[[noreturn]] void endAt(Level level, const std::string& message) {
  Socket conn;
  std::string path;
  conn.fd = openSyslog(path);
  if (conn.fd >= 0) send(conn.fd, path, severity(level), message);
  Fatal(message);
}

}  // namespace

void LogMessage(Level level, const std::string& message) {
  if (holding) {
    // A fatal one is kept as the last: the holder catches the end.
    holding->messages_.emplace_back(level, message);
    if (fatal(level)) throw Ended{1};
    return;
  }
  if (fatal(level)) endAt(level, message);
  Socket conn;
  std::string path;
  conn.fd = openSyslog(path);
  if (level == Debug) {
    if (!Verbose) return;
    printConsole(message);
  } else if (level == Warning || level == Notice || !Quiet) {
    printConsole(message);
  }
  if (conn.fd >= 0) send(conn.fd, path, severity(level), message);
}

void FailMessage(const std::string& message) {
  LogMessage(Error, message);
  throw Ended{1};  // not reached: an Error ends the run in LogMessage
}

void Plain(const std::string& message) {
  std::string line = Stamp() + " " + lineOf(message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Held::Held() = default;

void Held::Start() {
  if (!holding) holding = this;
}

Held::~Held() { Stop(); }

void Held::Stop() {
  if (holding == this) holding = nullptr;
}

void Held::Release() {
  Stop();
  auto messages = std::move(messages_);
  messages_.clear();
  for (const auto& [level, message] : messages) LogMessage(level, message);
}

void Fatal(const std::string& message) {
  std::fflush(stdout);
  Plain(message);
  throw Ended{1};
}

void Stop(int status, const std::string& line) {
  std::fflush(stdout);
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  throw Ended{status};
}

}  // namespace logger
