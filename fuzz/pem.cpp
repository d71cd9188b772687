// PEM blocks of any text: found and decoded, or passed over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto blocks = platform::PemBlocks(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)blocks;
  return 0;
}
