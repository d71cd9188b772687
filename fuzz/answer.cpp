// The order service's answers: any bytes decode to a record or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "soap/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = soap::Decode(std::string(reinterpret_cast<const char*>(data), size));
  (void)decoded;
  return 0;
}
