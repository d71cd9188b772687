#include "platform/utf8.h"

namespace platform {

size_t DecodeUtf8(std::string_view s, size_t i, char32_t& c) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t len;
  char32_t min;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000, c = lead & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
  if (c < min || c > 0x10FFFF || surrogate) return 0;
  return len;
}

bool ValidUtf8(std::string_view s) {
  char32_t c = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    // Plain ASCII, most of any answer, is valid byte by byte.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      len = 1;
      continue;
    }
    if ((len = DecodeUtf8(s, i, c)) == 0) return false;
  }
  return true;
}

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Most text has plain ASCII at its ends: trim those bytes directly (a byte
  // below 0x80 is always a character of its own) and walk the characters
  // only when a longer character stands at an end.
  auto asciiSpace = [](unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); };
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80))
    return s;
  // Walk the characters once, remembering where the first and the last
  // non-space character lie.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = DecodeUtf8(s, i, c);
    bool space = len != 0 && isSpace(c);
    if (len == 0) len = 1;
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

namespace {

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

std::string hexEscape(const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
  return out;
}

}  // namespace

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = DecodeUtf8(s, i, c);
    if (len != 0 && isControl(c)) return true;
    i += len == 0 ? 1 : len;  // a stray byte is no character at all
  }
  return false;
}

namespace {

// Appends `s` to `out` with its controls and stray bytes escaped; with
// `quoting`, the double quote and the backslash too.
void escapeInto(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = DecodeUtf8(s, i, c);
    if (len == 0) {
      out += hexEscape("\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (quoting && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x80 && isControl(c)) {
      out += hexEscape("\\x", c, 2);
    } else if (isControl(c)) {
      out += hexEscape("\\u", c, 4);
    } else {
      out += s.substr(i, len);
    }
    i += len;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  escapeInto(out, s, true);
  return out + "\"";
}

std::string Visible(std::string_view s) {
  // Most text has nothing to escape: it is returned as it is.
  bool plain = true;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size());
  escapeInto(out, s, false);
  return out;
}

}  // namespace platform
