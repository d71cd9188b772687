// SHA-1 digests as the program compares them: 40 lower-case hexadecimal
// digits (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string Sha1Hex(std::string_view bytes);

}  // namespace platform
