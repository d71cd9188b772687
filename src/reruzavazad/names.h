// Name checks: the top-level-domain test, the address test and the order
// state of every DNS name a verified website certificate lists; they fill
// the run's actions and wildcards tables.
#pragma once

#include <string>
#include <vector>

#include "reruzavazad/options.h"
#include "soap/model.h"

namespace reruzavazad {

struct RunContext;

// Checks one DNS name `fqdn` that the website `url` showed, against the
// run's -ip addresses and order; fills the run's decisions.
void checkFqdn(RunContext& ctx, const std::string& url, const std::string& fqdn);

// The resolved addresses when one of them is an -ip address, else empty.
std::vector<std::string> checkDNS(RunContext& ctx, const std::string& url, const std::string& fqdn);

void checkDetail(RunContext& ctx, const std::string& fqdn, const soap::VeltoOVSANDetail& detail);

// Keeps the first lookup failure of the run that was not a definite answer
// of the DNS (time-out, server failure, refusal): it holds the deletion delay.
void NoteLookupFailure(RunContext& ctx, const std::string& text, bool definite);

}  // namespace reruzavazad
