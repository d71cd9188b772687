// Strict UTF-8 decoding, one character at a time: the shortest form only, no
// surrogates, nothing above U+10FFFF. And the white-space trimming built on it.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Decodes the character that starts at byte `i` of `s` into `c` and returns
// its length in bytes; 0 when the bytes there are not a well-formed character.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& c);

// True when every byte of `s` belongs to a well-formed character.
bool ValidUtf8(std::string_view s);

// `s` without its leading and trailing white space, Unicode's included (the
// no-break and typographic spaces, the line and paragraph separators).
// Bytes that are not UTF-8 count as text.
std::string_view TrimSpace(std::string_view s);

}  // namespace platform
