// Name checks: the top-level-domain test, the address test and the order
// state of every DNS name a verified website certificate lists; they fill
// the run's actions and wildcards tables.
#pragma once

#include <string>
#include <vector>

#include "reruzavazad/options.h"
#include "soap/model.h"

namespace reruzavazad {

void checkFqdn(const std::string& url, const std::string& fqdn, const ipAddr& ip);

// The resolved addresses when one of them is an -ip address, else empty.
std::vector<std::string> checkDNS(const std::string& url, const std::string& fqdn, const ipAddr& ip);

void checkDetail(const std::string& fqdn, const soap::VeltoOVSANDetail& detail);

// Keeps the first lookup failure of the run that was not a definite answer
// of the DNS (time-out, server failure, refusal): it holds the deletion delay.
void NoteLookupFailure(const std::string& text, bool definite);

}  // namespace reruzavazad
