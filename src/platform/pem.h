// PEM blocks of a text: finds every "-----BEGIN <type>-----" ...
// "-----END <type>-----" block and hands it to OpenSSL to decode. Blocks
// that do not decode are passed over, as is any text between blocks. The
// certificates of a PEM text, and the one PEM encoder of the program.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls.h"

namespace platform {

struct PemBlock {
  std::string type;      // "CERTIFICATE"
  bool headers = false;  // the block carries "Key: value" header lines
  std::string bytes;     // the decoded content
};

// All blocks, in text order; `limit` stops after that many.
std::vector<PemBlock> PemBlocks(std::string_view text, size_t limit = SIZE_MAX);

// The certificates of the first PEM block of `text`, which may hold several
// one after another. An error when there is no block, when anything in it
// is not a certificate, or when it is empty.
std::expected<std::vector<X509Ptr>, std::string> FirstBlockCertificates(std::string_view text);

// Every block of `text`, each one certificate: a BEGIN line whose block does
// not decode, another type or bytes that do not parse make it an error, and
// so does a text without any block.
std::expected<std::vector<X509Ptr>, std::string> AllCertificates(std::string_view text);

// One block of `bytes` with the label `type`: the BEGIN line, base64 in
// lines of 64 characters, the END line, each ended by a line feed; no
// header lines.
std::expected<std::string, std::string> PemEncode(std::string_view type, std::string_view bytes);

}  // namespace platform
