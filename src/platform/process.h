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

// Runs `program` with `args` and waits for it to end, without a time limit.
// A failure to start and an exit status other than 0 are errors.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args);

// Runs `program` with `args`, this process's environment plus the
// "NAME=value" entries of `environment`, standard output and error together
// in `output` (the first `outputLimit` bytes kept), in a process group of its
// own. A program still running after `limit` is killed with its whole group
// and the run is an error that says so; so are a failure to start and an
// exit status other than 0.
ProcessResult RunLimited(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, std::chrono::milliseconds limit,
                         size_t outputLimit);

}  // namespace platform
