// The website probe: TLS with server name indication to each website, the
// presented chain checked against the installation's roots, and every DNS
// name of a verified certificate handed to the name checks.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reruzavazad/options.h"

namespace reruzavazad {

// Probes one website on `port`; its effect is checkFqdn calls and messages.
void getNames(const std::string& url, const ipAddr& ip, int64_t port);

// SHA-1 (lower-case hex) of the key text of the certificate's public key.
// A key that is neither RSA nor ECDSA ends the process with status 2.
std::string getModulusHash(X509* cert);

// The certificate's DNS subject alternative names in certificate order.
std::vector<std::string> dnsNames(X509* cert);

// An error text for a warning: up to 70 bytes whole, a longer one cut to its
// first 70 bytes followed by "...".
std::string shorten(const std::string& text);

}  // namespace reruzavazad
