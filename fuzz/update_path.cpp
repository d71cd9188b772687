// Where an update archive's entry lands: any entry name maps below the
// installation directory or is refused, never above it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/install.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  auto target = update::TargetOf("/opt/app/bin", name);
  if (!target) return 0;
  std::string_view t = *target;
  // The installation directory itself or a path below it, with no ".." left.
  if (t != "/opt/app" && !t.starts_with("/opt/app/")) std::abort();
  if (t.find("/../") != std::string_view::npos || t.ends_with("/..")) std::abort();
  return 0;
}
