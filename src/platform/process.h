// Runs another program without a shell: an argument list, the executable
// search path for names without "/", standard output and standard error
// captured in memory, standard input from /dev/null.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
  std::string output;  // everything the program wrote to standard output
  std::string errors;  // everything it wrote to standard error
  std::string error;   // empty on success; else why it failed, naming the program
  bool ok() const { return error.empty(); }
};

// What a program wrote to standard error as one line for a log message:
// trimmed, its lines joined by "; ".
std::string OneLine(const std::string& text);

// The file `name` runs as: itself when it holds a "/", else the first
// executable regular file of that name in a directory of $PATH.
std::expected<std::string, std::string> LookPath(const std::string& name);

// How long a program that normally ends within seconds (a web server's
// control program) may run: one that hangs must not hold the run, and the
// lock it keeps, for ever.
inline constexpr std::chrono::seconds kProgramTimeLimit{120};

// Runs `program` with `args` in a process group of its own and waits for it
// to end. A program still running after `limit` is killed with its whole
// group and the run is an error that says so; so are a failure to start and
// an exit status other than 0. A descendant that keeps standard output or
// standard error open after the program ended is not waited for.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = kProgramTimeLimit);

// Runs `program` with `args`, this process's environment plus the
// "NAME=value" entries of `environment`, standard output and error together
// in `output` (the first `outputLimit` bytes kept), in a process group of its
// own. This process is the subreaper of the program meanwhile: a program
// still running after `limit` is killed with everything it started, also
// what left its group or session or lost its parent, and the run is an error
// that says so; so are a failure to start and an exit status other than 0.
// What the program leaves running after it ended in time is left alone.
ProcessResult RunLimited(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, std::chrono::milliseconds limit,
                         size_t outputLimit);

}  // namespace platform
