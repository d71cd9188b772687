// The system's host name, as the kernel reports it.
#pragma once

#include <expected>
#include <string>

namespace platform {

// An error when it cannot be read or is empty.
std::expected<std::string, std::string> HostName();

}  // namespace platform
