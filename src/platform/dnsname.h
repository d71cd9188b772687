// Host names as the DNS compares them: without ASCII letter case and without
// a final dot. "Shop.Example.ORG." and "shop.example.org" are one name.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The form under which a host name is compared and stored: ASCII letters in
// lower case, one final dot dropped. Other bytes are kept as they are.
std::string DnsKey(std::string_view name);

// `name` without one final dot, its letters as written (for a connection
// and its server name indication, which take no final dot).
std::string_view WithoutFinalDot(std::string_view name);

}  // namespace platform
