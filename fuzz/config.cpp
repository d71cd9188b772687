// The configuration file: the input, taken as stored bytes and as the plain
// text under a fixed key, goes through the decryption and the JSON decoder;
// a record that decodes whole comes back the same from its own plain text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/codec.h"

namespace {

const std::string kKey = "0123456789abcdefghijklmnopqrstuv";

void decryptAndDecode(const std::string& stored) {
  auto plain = config::DecryptBlocks(kKey, stored);
  if (!plain) std::abort();  // a key of 32 bytes always decrypts
  config::Config into;
  if (!config::DecodeJson(*plain, into)) return;
  config::Config again;
  if (!config::DecodeJson(config::PlainText(into), again) || again != into) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  decryptAndDecode(input);
  std::string padded = input + std::string(-input.size() % 16, ' ');
  auto sealed = config::EncryptBlocks(kKey, padded);
  if (!sealed) std::abort();
  decryptAndDecode(*sealed);
  return 0;
}
