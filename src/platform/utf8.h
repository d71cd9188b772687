// Strict UTF-8 decoding, one character at a time: the shortest form only, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Decodes the character that starts at byte `i` of `s` into `c` and returns
// its length in bytes; 0 when the bytes there are not a well-formed character.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& c);

}  // namespace platform
