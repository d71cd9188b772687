// The working directory of a run: the directory of the running executable
// (the installation's bin), whatever directory the program was started from.
// Every file of the installation is named relative to it.
#pragma once

#include <expected>
#include <string>

namespace platform {

// The directory of the running executable, symbolic links resolved (the
// kernel's own record of the program file, not argv[0]).
std::expected<std::string, std::string> ExecutableDirectory();

// Makes that directory the working directory; the error names the step.
std::expected<void, std::string> EnterExecutableDirectory();

}  // namespace platform
