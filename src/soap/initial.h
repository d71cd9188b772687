// The initial order of a server: the host-name and approver prompts, the key
// and request of the address (made when its request file is missing), and
// the "orderOV" exchange with the whole configuration.
#pragma once

#include <string>

#include "soap/order.h"

namespace soap {

// The host name the prompts offer for `ip`: the first name its reverse
// lookup gives, without the final dot of its absolute form; else the
// system's host name; else empty.
std::string DefaultHostname(const std::string& ip);

// Asks, makes the key and request when needed, and places the order. The
// answer is the exchange's, unchanged.
Answer InitialOrder(const std::string& ip);

}  // namespace soap
