// A small DER writer: each function returns one complete element (tag,
// shortest definite length, content) as bytes, so that a structure is built
// by nesting calls. Only the types the certificate signing request needs.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace keys::der {

// Tag bytes of the universal types written here.
inline constexpr unsigned char kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                               kUtf8String = 0x0C, kPrintableString = 0x13, kSequence = 0x30, kSet = 0x31;

// Any element: the tag byte, the length in its shortest form, the content.
std::string Element(unsigned char tag, std::string_view content);

// The concatenated elements inside a SEQUENCE or SET. Elements of a SET are
// kept in the given order: every SET written here has one member.
std::string Sequence(std::initializer_list<std::string_view> elements);
std::string Set(std::initializer_list<std::string_view> elements);
// A context-specific constructed tag [n] around the elements.
std::string Explicit(unsigned n, std::initializer_list<std::string_view> elements);

std::string Integer(int64_t value);
// A non-negative integer given as big-endian bytes (leading zeros allowed),
// as OpenSSL hands out a key's modulus.
std::string UnsignedInteger(std::string_view bigEndian);
// Whole bytes, no bits left over.
std::string BitString(std::string_view bytes);
// Bits numbered from the most significant bit of the first byte, as named
// bits are: trailing zero bits are dropped and their count is the first byte.
std::string NamedBits(std::initializer_list<unsigned> bits);
std::string OctetString(std::string_view bytes);
// Dotted form "1.2.840.113549.1.1.1"; the text must be a valid identifier
// (at least two arcs, the first 0 to 2), which every caller's constant is.
std::string ObjectIdentifier(std::string_view dotted);
// A PrintableString when every character is allowed there, else a
// UTF8String; text that is not valid UTF-8 is an error.
std::expected<std::string, std::string> DirectoryString(std::string_view text);

// True when every character is one a PrintableString may hold.
bool Printable(std::string_view text);

}  // namespace keys::der
