// The Apache source: the names of the name-based virtual hosts on one
// address and port, from the virtual-host dump of Apache's control program;
// and the graceful restart through the same program.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace source {

// Runs `filename` ("apachectl" when empty) with "-D DUMP_VHOSTS" and returns
// the names of the dump for `ip` and `port`, and for the "*" and "_default_"
// addresses of `port`, which Apache uses for every address without a section
// of its own. A control program that cannot run or fails ends the process
// ("Error"); what it says on standard error is logged.
std::vector<std::string> Apache(const std::string& filename, const std::string& ip, int port);

// The names of a dump already taken; exposed for tests.
std::vector<std::string> ApacheNames(const std::string& dump, const std::string& ip, int port);

// Runs the control program with "-k graceful"; the error is the failure's
// message, which the run driver ends the run with.
std::expected<void, std::string> TryApacheReload(const std::string& filename);

}  // namespace source
