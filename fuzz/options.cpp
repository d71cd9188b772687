// The command line: the input split at NUL bytes into arguments after the
// program name; parsing ends in options or in the text for standard error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/log_sink.h"
#include "reruzavazad/options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartLogSink();
  // The notices of bad addresses reach the console even when quiet.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"./reruzavazad"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  auto options = reruzavazad::ParseArgs(args);
  if (!options && options.error().output.empty()) std::abort();  // a failure always says why
  return 0;
}
