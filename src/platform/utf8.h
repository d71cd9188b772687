// Strict UTF-8 decoding, one character at a time: the shortest form only, no
// surrogates, nothing above U+10FFFF. And what is built on it: white-space
// trimming, the test for control characters and a quoted, escaped form.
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

// True when `s` holds a control character: a byte below 0x20, DEL, or one of
// the C1 controls U+0080 to U+009F.
bool HasControl(std::string_view s);

// `s` in double quotes with its control characters, quotes and backslashes
// escaped (\t, \n, \r, \xNN, \u0085) and bytes that are not UTF-8 as \xNN,
// so that it can be shown on a console or in a log as one harmless line.
std::string Quote(std::string_view s);

// `s` with its control characters (C0, DEL, C1) and the bytes that are not
// UTF-8 escaped as Quote escapes them, and nothing else: text from outside
// (a website's name, a hook's output) made fit for a terminal or a log line
// without rewriting what is harmless. Applying it twice changes nothing more.
std::string Visible(std::string_view s);

}  // namespace platform
