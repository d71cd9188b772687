// Domain-control check of urlVerification: fetches
// PROTOCOL://NAME/.well-known/veltoria/ the way the authority would, but
// resolving NAME through the simulator's DNS view and connecting to the
// configured verification ports, and looks for the order's meta tag.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ordersim::verify {

struct Target {
  std::string name;
  std::string protocol;  // "http" or "https"
  int http_port = 80;
  int https_port = 443;
};

// Resolves a host name to addresses (the DNS view); empty = cannot resolve.
using Resolver = std::function<std::vector<std::string>(const std::string&)>;

// Empty text when the page shows meta_tag byte for byte, else why not.
std::string check(const Target& target, const std::string& meta_tag, const Resolver& resolve);

}  // namespace ordersim::verify
