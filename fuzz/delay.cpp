// The deletion-delay table: any bytes decode to a table or an error, and a
// decoded table survives its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reruzavazad/delaydata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto table = reruzavazad::DecodeDelay(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!table) return 0;
  auto again = reruzavazad::DecodeDelay(reruzavazad::EncodeDelay(*table));
  if (!again || *again != *table) std::abort();
  return 0;
}
