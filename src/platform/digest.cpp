/*
 * Hashes the bytes in one call, then writes each digest byte as two digits, high half first: 0x3f
 * becomes "3f".
 */
#include "platform/digest.h"

#include <openssl/sha.h>

namespace platform {

std::string Sha1Hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace platform
