// The management API: plain HTTP with JSON bodies on a loopback port, through
// which tests and the demo script the simulator (account, orders, name
// statuses, injected answers, request log, DNS view, download site).
#pragma once

#include "pki.h"
#include "store.h"

#include <httplib.h>

namespace ordersim::manage {

void routes(httplib::Server& server, Store& store, const pki::Authority& ca);

}  // namespace ordersim::manage
