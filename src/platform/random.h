// Secrets from the operating system's secure random source (OpenSSL's
// RAND_bytes), for keys that the installation makes for itself.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace platform {

// `length` characters drawn uniformly from the 94 visible ASCII characters
// '!' to '~'. No blank, so a key copied by hand cannot lose one at its ends.
std::expected<std::string, std::string> RandomPrintable(size_t length);

}  // namespace platform
