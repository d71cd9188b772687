// The reconciliation run: fetch the order named by -orderid and take it as
// the run's order, take the website names from the chosen source, run the
// workflow, reload the web server where it must, and tell the operator when
// no website was found.
#pragma once

#include <expected>
#include <string>

#include "platform/tls.h"
#include "reruzavazad/context.h"

namespace reruzavazad {

// Returns the exit status; an Error ends the run (logger::Ended) instead.
int Reconcile(RunContext& ctx);

// The first certificate in the first PEM block of `pem`; an error when
// there is no block or it holds anything but certificates.
std::expected<platform::X509Ptr, std::string> OrderCertificate(const std::string& pem);

}  // namespace reruzavazad
