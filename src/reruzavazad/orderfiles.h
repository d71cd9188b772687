// The files that follow from the order: the server's certificate and CA
// chain (layout::CertificateFile, layout::ChainFile) and the verification
// page (layout::PageFile) made from its template. The checks a certificate
// and chain pass before they replace the installed files run the same in
// every run; the writes go through the run's gate.
#pragma once

#include <string>

#include "reruzavazad/gate.h"
#include "soap/order.h"

namespace reruzavazad {

struct RunContext;

// Takes an order query's answer as the run's order: installs its
// certificate and chain for the first -ip address where they differ from
// the installed files, then the page, and makes it the run's snapshot. A
// certificate or chain that fails its checks ends the run with an Error that
// says which check failed, before any file is written. A failed exchange,
// or a file that could not be written, leaves the order unknown; the
// latter's text ("Error writing pem file: ...") is returned, else nothing.
std::string TakeOrder(RunContext& ctx, soap::Answer answer);

// Writes the verification page with the meta tag inserted as trusted
// markup, unless the page holds that already; false (after an Info line)
// when it could not be made or written.
bool WritePage(Gate& gate, const std::string& metatag);

}  // namespace reruzavazad
