/*
 * Drops one final dot, then lowers only A to Z by arithmetic, so the locale plays no part.
 */
#include "platform/dnsname.h"

namespace platform {

std::string_view WithoutFinalDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

std::string DnsKey(std::string_view name) {
  std::string key(WithoutFinalDot(name));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace platform
