// The reconciliation run: fetch the order named by -orderid, take the key
// hash of its certificate, take the website names from the chosen source,
// run the workflow and tell the operator when no website was found.
#pragma once

#include <expected>
#include <string>

#include "platform/tls.h"
#include "reruzavazad/options.h"

namespace reruzavazad {

// Returns the exit status; fatal failures end the process through the logger.
int Reconcile(const Options& options);

// The first certificate in the first PEM block of `pem`; an error when
// there is no block or it holds anything but certificates.
std::expected<platform::X509Ptr, std::string> OrderCertificate(const std::string& pem);

}  // namespace reruzavazad
