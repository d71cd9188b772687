// The order query and the outcome of every exchange. The client decodes
// and returns answers; what follows from them (the certificate files, the
// verification page, the end of a run) belongs to the run driver.
#pragma once

#include <string>

#include "soap/model.h"

namespace soap {

// An exchange's outcome: ok with the decoded answer, or false with the
// empty response.
struct Answer {
  bool ok = false;
  SoapXml response;
  // Not ok because the service answered with errors in its header (its
  // verdict on the request, each error already reported), not because the
  // exchange failed.
  bool refused = false;
};

// Fetches the order: one exchange, nothing written.
Answer QueryOrder(const std::string& orderid);

}  // namespace soap
