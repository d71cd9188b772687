/*
 * Reads the name with gethostname into a stack buffer and returns a copy, or a text saying why
 * not.
 */
#include "platform/hostname.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::expected<std::string, std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = "";
  if (gethostname(name, sizeof name) != 0) return std::unexpected(std::string("host name: ") + std::strerror(errno));
  // POSIX does not promise a terminator when the name was cut to fit.
  name[HOST_NAME_MAX] = '\0';
  if (!*name) return std::unexpected(std::string("host name: not set"));
  return std::string(name);
}

}  // namespace platform
