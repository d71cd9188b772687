// Strict UTF-8 decoding, one character at a time: the shortest form only, no
// surrogates, nothing above U+10FFFF. And what is built on it: white-space
// trimming and the quoted form of a text for one-line messages.
#pragma once

#include <cstddef>
#include <string>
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

// `s` in double quotes, escaped so that it stays on one line and shows what
// it holds: \" and \\, \a \b \f \n \r \t \v, \xNN for other control bytes
// and for bytes that are not UTF-8, \uNNNN for the C1 controls and the line
// and paragraph separators. Other characters stand as they are.
std::string Quote(std::string_view s);

}  // namespace platform
