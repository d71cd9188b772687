/*
 * Converts the table to and from its file bytes: the fixed definition, then a length and a message
 * made of type number, zero byte, entry count and the entries. EncodeDelay builds this with
 * putUint and putInt. DecodeDelay reads it back in the same order with two Readers, one over what
 * follows the definition and one over the message, and returns at the first thing that does not
 * fit. A change to the layout has to be made on both sides.
 */
#include "reruzavazad/delaydata.h"

#include <optional>

namespace reruzavazad {

namespace {

// The definition of the table type (number 65, text keys, integer values),
// the first message of every file.
constexpr std::string_view kDefinition{"\x0E\xFF\x81\x04\x01\x02\xFF\x82\x00\x01\x0C\x01\x04\x00\x00", 15};
constexpr int64_t kTableType = 65;

// A value below 128 is one byte. A larger one is its byte count, negated, and then its bytes with
// the highest first: 300 is 0x012C and becomes FE 01 2C.
void putUint(std::string& out, uint64_t u) {
  if (u < 128) {
    out += static_cast<char>(u);
    return;
  }
  char bytes[8];
  int n = 0;
  // Filled from the end of the array, so the highest byte comes first and no leading zero bytes
  // are written.
  for (; u > 0; u >>= 8) bytes[7 - n++] = static_cast<char>(u & 0xFF);
  out += static_cast<char>(-n);  // 0xFF for one byte, down to 0xF8 for eight
  out.append(bytes + 8 - n, n);
}

// The lowest bit carries the sign and negative numbers are complemented, which keeps small ones
// short: 3 becomes 6 and -3 becomes 5.
void putInt(std::string& out, int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  putUint(out, u);
}

// A cursor over the bytes of one message; every read checks what is left.
struct Reader {
  std::string_view data;
  size_t pos = 0;

  size_t left() const { return data.size() - pos; }

  // Reads what putUint writes. After a failure `pos` may already be past the first byte, so the
  // caller must stop reading.
  std::optional<uint64_t> uint() {
    if (left() < 1) return std::nullopt;
    uint8_t first = static_cast<uint8_t>(data[pos++]);
    if (first < 128) return first;
    // Undoes the negated count: 0xFE gives 2. A first byte from 0x80 to 0xF7 would mean more than
    // eight bytes and is refused.
    size_t n = 256 - first;
    if (n > 8 || left() < n) return std::nullopt;
    uint64_t u = 0;
    for (size_t k = 0; k < n; ++k) u = (u << 8) | static_cast<uint8_t>(data[pos++]);
    return u;
  }

  std::optional<int64_t> integer() {
    auto u = uint();
    if (!u) return std::nullopt;
    uint64_t half = *u >> 1;
    // Reverses putInt: 5 has its low bit set and half 2, and the complement of 2 is -3.
    return static_cast<int64_t>((*u & 1) ? ~half : half);
  }

  std::optional<std::string_view> text() {
    auto n = uint();
    // Compared with what is left rather than added to `pos`, since a huge length could overflow
    // the sum.
    if (!n || *n > left()) return std::nullopt;
    // A view into the input, valid only as long as the caller's data.
    std::string_view s = data.substr(pos, *n);
    pos += *n;
    return s;
  }
};

std::string truncated(const std::string& what) { return "truncated or damaged " + what; }

}  // namespace

std::string EncodeDelay(const DelayTable& table) {
  std::string body;
  putInt(body, kTableType);
  body += '\0';  // the field step that introduces a value which is not a record
  putUint(body, table.size());
  for (const auto& [name, count] : table) {
    putUint(body, name.size());
    body += name;
    putInt(body, count);
  }
  std::string out(kDefinition);
  // The length goes before the body but is known only once the body is built.
  putUint(out, body.size());
  return out + body;
}

std::expected<DelayTable, std::string> DecodeDelay(std::string_view data) {
  if (data.empty()) return std::unexpected("the file is empty");
  if (!data.starts_with(kDefinition)) {
    // A file cut inside the definition is told apart from a file of another kind.
    if (kDefinition.starts_with(data)) return std::unexpected(truncated("type definition"));
    return std::unexpected("the file does not start with the definition of the deletion-delay table");
  }
  Reader file{data.substr(kDefinition.size())};
  if (file.left() == 0) return std::unexpected("the table is missing after its type definition");
  auto size = file.uint();
  if (!size) return std::unexpected(truncated("table length"));
  if (*size > file.left())
    return std::unexpected("the table needs " + std::to_string(*size) + " bytes but only " +
                           std::to_string(file.left()) + " follow");
  if (*size < file.left())
    return std::unexpected(std::to_string(file.left() - *size) + " unexpected bytes after the table");

  Reader msg{file.data.substr(file.pos)};
  auto type = msg.integer();
  if (!type) return std::unexpected(truncated("table header"));
  if (*type != kTableType)
    return std::unexpected("the table has type " + std::to_string(*type) + " instead of " +
                           std::to_string(kTableType));
  auto step = msg.uint();
  if (!step || *step != 0) return std::unexpected(truncated("table header"));
  auto count = msg.uint();
  if (!count) return std::unexpected(truncated("entry count"));
  // Every entry takes at least two bytes, so a larger count cannot be true.
  if (*count > msg.left() / 2)
    return std::unexpected("the table announces " + std::to_string(*count) + " entries, more than its " +
                           std::to_string(msg.left()) + " bytes can hold");

  DelayTable table;
  for (uint64_t k = 0; k < *count; ++k) {
    auto name = msg.text();
    if (!name) return std::unexpected(truncated("name in entry " + std::to_string(k + 1)));
    auto value = msg.integer();
    if (!value) return std::unexpected(truncated("count in entry " + std::to_string(k + 1)));
    // A repeated name is refused rather than letting one of its counts win silently.
    if (!table.emplace(*name, *value).second)
      return std::unexpected("the name " + std::string(*name) + " appears twice");
  }
  if (msg.left() != 0)
    return std::unexpected(std::to_string(msg.left()) + " unexpected bytes after the last entry");
  return table;
}

}  // namespace reruzavazad
