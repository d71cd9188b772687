// The one reporting channel: Log() sends every message to the local system
// log and, by level and the Verbose/Quiet switches, to the console. Fail()
// sends an Error and ends the run: it throws Ended, which the run driver
// catches once. Also the plain logger (date-stamped lines on standard error)
// used where the system log is not.
// Every line that leaves (console, fatal, plain, system log) has its control
// characters and stray bytes escaped (platform::Visible): messages carry
// names, answers and program output from outside.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace logger {

// Written once by the run driver right after the command line is parsed.
extern bool Verbose;
extern bool Quiet;
// Console lines go to standard error instead of standard output, for a mode
// whose standard output is a report that scripts read.
extern bool ConsoleOnStderr;

// The levels of a message, in the system log's severity order (Emergency
// is 0, Debug 7). The first four are fatal: a message at one of them ends
// the run.
enum class Level { Emergency, Alert, Critical, Error, Warning, Notice, Info, Debug };
using enum Level;

// The end of a run, thrown once its last line went out (Fail, Fatal, Stop)
// and caught once by the run driver, which finishes the run's records and
// exits with `status`.
struct Ended {
  int status = 1;
};

// An error value: logged as its message.
struct ErrorValue {
  std::string message;
};

// Default text form of one value.
inline std::string text(std::string_view v) { return std::string(v); }
inline std::string text(const std::string& v) { return v; }
inline std::string text(const char* v) { return v ? std::string(v) : std::string(); }
inline std::string text(bool v) { return v ? "true" : "false"; }
inline std::string text(const ErrorValue& e) { return e.message; }
inline std::string text(const std::error_code& e) { return e.message(); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string text(T v) {
  return std::to_string(v);
}
// Floating-point numbers in their shortest exact decimal form, without an
// exponent: 0.26, not 0.260000; 100000, not 1e+05.
std::string text(double v);
template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
std::string text(const T& v) {
  return v.String();
}
template <class T>
std::string text(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += text(list[i]);
  }
  return out + "]";
}

// Joins values with single blanks; a value adds its blank only when the text
// built so far is not empty (so a leading empty value adds none).
template <class... T>
std::string Message(const T&... values) {
  std::string out;
  [[maybe_unused]] auto add = [&out](const std::string& piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  (add(text(values)), ...);
  return out;
}

// Sends one finished message at `level`. A fatal level ends the run as Fail
// does (code that ends the run calls Fail, which the compiler sees); no
// system-log socket that can be reached ends it too.
void LogMessage(Level level, const std::string& message);

// Sends `message` at the level Error, writes it on standard error and ends
// the run (throws Ended with status 1).
[[noreturn]] void FailMessage(const std::string& message);

// Messages held back to their turn. From Start until Stop, LogMessage keeps
// every message instead of sending or printing it; a fatal one is kept as
// the last, and the run's end it calls for is thrown as usual (Ended), for
// the work that held them to catch and keep. Release sends the kept messages
// in order, as they would have gone, and a kept fatal one ends the run
// there, at its turn. A Held that goes unreleased drops them. One at a time,
// on the run's thread.
class Held {
 public:
  Held();
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void Start();
  void Stop();
  void Release();

 private:
  friend void LogMessage(Level level, const std::string& message);
  friend void FailMessage(const std::string& message);
  std::vector<std::pair<Level, std::string>> messages_;
};

template <class... T>
void Log(Level level, const T&... values) {
  LogMessage(level, Message(values...));
}

template <class... T>
[[noreturn]] void Fail(const T&... values) {
  FailMessage(Message(values...));
}

// The date and time prefix of console and plain lines: "2017/03/05 09:07:02".
std::string Stamp();

// Plain logger: a date-stamped line on standard error, outside the system log
// and Quiet. Fatal writes the line and ends the run with exit status 1.
void Plain(const std::string& message);
[[noreturn]] void Fatal(const std::string& message);

// Ends the run with `status` after `line` (unstamped, a line end added) on
// standard error, outside the system log: for what stops a run before its
// reporting can say more.
[[noreturn]] void Stop(int status, const std::string& line);

// The system-log line as sent for a severity, header included. Exposed for
// tests; `now` is seconds since the epoch, rendered in local time.
std::string SyslogLine(int severity, long pid, long long now, const std::string& message);

}  // namespace logger
