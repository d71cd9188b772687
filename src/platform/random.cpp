#include "platform/random.h"

#include <openssl/rand.h>

#include "platform/tls.h"

namespace platform {

namespace {

constexpr unsigned kFirst = '!';
constexpr unsigned kCount = '~' - '!' + 1;  // 94
// The largest multiple of kCount that fits a byte: bytes at or above it are
// drawn again, so that every character is equally likely.
constexpr unsigned kLimit = 256 - 256 % kCount;

}  // namespace

std::expected<std::string, std::string> RandomPrintable(size_t length) {
  std::string out;
  out.reserve(length);
  unsigned char pool[64];
  while (out.size() < length) {
    if (RAND_bytes(pool, sizeof pool) != 1) {
      return std::unexpected("random source failed: " + OpenSSLError("unknown error"));
    }
    for (unsigned char b : pool) {
      if (b >= kLimit) continue;
      out += static_cast<char>(kFirst + b % kCount);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace platform
