// Edge counters for libFuzzer over code that GCC instruments with
// -fsanitize-coverage=trace-pc. Clang 14 cannot compile the program (its
// libstdc++ <expected> needs newer concepts), and libFuzzer no longer counts
// trace-pc calls itself: each call bumps one of 64 Ki 8-bit counters chosen
// by its return address, and the counters are handed to libFuzzer as one
// module of inline counters. Its own trace-pc entry is weakened at link time
// (see CMakeLists.txt) so that this one is used.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 16;
alignas(64) uint8_t counters[kCounters];

__attribute__((constructor)) void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
}

// GCC also traces floating-point comparisons, which libFuzzer does not take.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
