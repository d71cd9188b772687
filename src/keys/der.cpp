/*
 * Builds DER from the inside out: contents are encoded first, and Element then puts the tag and
 * length in front, since the length is known only once the content is complete. Sequence, Set and
 * Explicit join elements that are already encoded, while the other writers encode a value
 * themselves. No state is kept between calls, and each result is a string of raw bytes that can be
 * nested in the next call.
 */
#include "keys/der.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/utf8.h"

namespace keys::der {

namespace {

// Below 128 the length is its own single byte. From there on, the first byte is 0x80 plus the
// count of length bytes that follow, highest first: 300 gives 82 01 2C.
std::string length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string joined(unsigned char tag, std::initializer_list<std::string_view> elements) {
  std::string content;
  for (auto e : elements) content += e;
  return Element(tag, content);
}

// Two's complement bytes of a value, minimal: no leading byte that only
// repeats the sign of the next one.
std::string minimal(std::string bytes) {
  // The loop stops before the last byte, so zero keeps one 00. The bytes 00 00 80 become 00 80,
  // because dropping the second zero would turn the value negative.
  size_t skip = 0;
  while (skip + 1 < bytes.size()) {
    auto first = static_cast<unsigned char>(bytes[skip]);
    auto next = static_cast<unsigned char>(bytes[skip + 1]);
    if ((first == 0x00 && !(next & 0x80)) || (first == 0xFF && (next & 0x80)))
      ++skip;
    else
      break;
  }
  return bytes.substr(skip);
}

// Seven bits a byte, highest group first, with the top bit set on all but the last: 113549 gives
// 86 F7 0D. The last byte is made before the loop, so that arc 0 still yields a byte.
void base128(std::string& out, uint64_t arc) {
  std::string bytes(1, static_cast<char>(arc & 0x7F));
  for (arc >>= 7; arc; arc >>= 7) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (arc & 0x7F)));
  out += bytes;
}

}  // namespace

std::string Element(unsigned char tag, std::string_view content) {
  return static_cast<char>(tag) + length(content.size()) + std::string(content);
}

std::string Sequence(std::initializer_list<std::string_view> elements) { return joined(kSequence, elements); }

std::string Set(std::initializer_list<std::string_view> elements) { return joined(kSet, elements); }

// 0xA0 marks a context-specific, constructed tag; its low five bits hold the number, so this
// one-byte form serves n from 0 to 30.
std::string Explicit(unsigned n, std::initializer_list<std::string_view> elements) {
  return joined(static_cast<unsigned char>(0xA0 | n), elements);
}


std::string Integer(int64_t value) {
  std::string bytes(8, '\0');
  auto u = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i, u >>= 8) bytes[i] = static_cast<char>(u & 0xFF);
  return Element(kInteger, minimal(bytes));
}

std::string UnsignedInteger(std::string_view bigEndian) {
  // A leading zero byte keeps the top bit from reading as a sign.
  return Element(kInteger, minimal('\0' + std::string(bigEndian)));
}

std::string BitString(std::string_view bytes) { return Element(kBitString, '\0' + std::string(bytes)); }

std::string NamedBits(std::initializer_list<unsigned> bits) {
  std::string bytes;
  unsigned used = 0;
  for (unsigned bit : bits) {
    if (bit / 8 >= bytes.size()) bytes.resize(bit / 8 + 1, '\0');
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | (0x80 >> (bit % 8)));
    used = std::max(used, bit + 1);
  }
  // The highest bit named decides the length, so the unused count stays within 0 to 7. Bits 0 and
  // 2 give the byte A0 with 5 unused, hence the content 05 A0.
  const unsigned unused = bytes.empty() ? 0 : static_cast<unsigned>(bytes.size() * 8 - used);
  return Element(kBitString, static_cast<char>(unused) + bytes);
}

std::string OctetString(std::string_view bytes) { return Element(kOctetString, bytes); }

std::string ObjectIdentifier(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  for (size_t pos = 0; pos <= dotted.size();) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string_view::npos) dot = dotted.size();
    uint64_t arc = 0;
    std::from_chars(dotted.data() + pos, dotted.data() + dot, arc);
    arcs.push_back(arc);
    pos = dot + 1;
  }
  std::string content;
  // The first two arcs share one number, 40 times the first plus the second: "1.2.840" starts with
  // 42 (2A), followed by 86 48 for 840.
  base128(content, arcs.size() > 1 ? arcs[0] * 40 + arcs[1] : 0);
  for (size_t i = 2; i < arcs.size(); ++i) base128(content, arcs[i]);
  return Element(kOid, content);
}

bool Printable(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view(" '()+,-./:=?*").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Empty text counts as printable and becomes a PrintableString of length zero.
std::expected<std::string, std::string> DirectoryString(std::string_view text) {
  if (Printable(text)) return Element(kPrintableString, text);
  if (!platform::ValidUtf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  return Element(kUtf8String, text);
}

}  // namespace keys::der
