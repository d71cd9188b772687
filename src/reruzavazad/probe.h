// The website probe: TLS with server name indication to each website, the
// presented chain checked against the installation's roots, and every DNS
// name of a verified certificate handed to the name checks.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/tls.h"
#include "reruzavazad/options.h"

namespace reruzavazad {

// What one website presented: the connection's error, or the handshake's
// outcome on the connection.
struct Presented {
  std::optional<platform::DialError> dialError;
  std::expected<std::vector<platform::X509Ptr>, std::string> chain = std::unexpected(std::string());
};

// Connects to the website on `port` and hand-shakes, nothing more: it logs
// nothing and touches no run state, so it may run ahead on a worker thread.
Presented present(const platform::TlsClient& tls, const std::string& url, int64_t port);

// The rest of the probe, on the run's thread: reports a failed connection or
// handshake, skips the order's own key, verifies the chain and hands every
// DNS name to checkFqdn.
void judge(const std::string& url, Presented presented, const ipAddr& ip);

// Probes one website on `port` (present, then judge); its effect is
// checkFqdn calls and messages.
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
