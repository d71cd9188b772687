// PEM blocks of a text: finds every "-----BEGIN <type>-----" ...
// "-----END <type>-----" block and hands it to OpenSSL to decode. Blocks
// that do not decode are passed over, as is any text between blocks. And
// the one PEM encoder of the program.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct PemBlock {
  std::string type;      // "CERTIFICATE"
  bool headers = false;  // the block carries "Key: value" header lines
  std::string bytes;     // the decoded content
};

// All blocks, in text order; `limit` stops after that many.
std::vector<PemBlock> PemBlocks(std::string_view text, size_t limit = SIZE_MAX);

// One block of `bytes` with the label `type`: the BEGIN line, base64 in
// lines of 64 characters, the END line, each ended by a line feed; no
// header lines.
std::expected<std::string, std::string> PemEncode(std::string_view type, std::string_view bytes);

}  // namespace platform
