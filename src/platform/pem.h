// PEM blocks of a text: finds every "-----BEGIN <type>-----" ...
// "-----END <type>-----" block and hands it to OpenSSL to decode. Blocks
// that do not decode are passed over, as is any text between blocks.
#pragma once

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

}  // namespace platform
