// The Apache virtual-host dump: any output of the control program gives a
// list of names for the server's address, never a crash or a stall.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/log_sink.h"
#include "source/apache.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartLogSink();
  // "Adding check for" and the other lines of the reader go to the console.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dump(reinterpret_cast<const char*>(data), size);
  auto sites = source::ApacheNames(dump, "192.0.2.10", 443);
  // Every name is a piece of one line of the dump.
  for (const auto& s : sites)
    if (s.find('\n') != std::string::npos || s.size() > size) std::abort();
  return 0;
}
