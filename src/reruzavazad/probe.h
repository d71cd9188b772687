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

struct RunContext;

// What the run needs to judge a website's certificate: the installation's
// roots (null: none loaded, nothing verifies), the key hash and the DER of
// the order's certificate (empty: none).
struct ProbeSetup {
  X509_STORE* roots = nullptr;
  std::string orderKeyHash;
  std::string orderDer;
  // Ask the DNS ahead for the names the checks will ask about (worth it
  // only while the answers are shared).
  bool lookAhead = false;
};

// What the connection and the handshake gave: the connection's error, or
// the handshake's, or the presented chain.
struct Handshake {
  std::optional<platform::DialError> dialError;
  std::expected<std::vector<platform::X509Ptr>, std::string> chain = std::unexpected(std::string());
};

// Connects to the website on `port` and hand-shakes, nothing more: it logs
// nothing and touches no run state, so it may run ahead on a worker thread.
Handshake HandshakeWith(const platform::TlsClient& tls, const std::string& url, int64_t port);

// What one website presented and what follows from it alone: the
// connection's error, or the handshake's; else the hash of the leaf's key
// (nothing when the key is neither RSA nor ECDSA); for a leaf of the order's
// key, whether it is an older certificate than the order's and whether it
// lists the website's name; for a leaf of another key, the outcome of its
// path validation and its DNS names. No certificate is kept: results wait
// in line for the run, a few hundred of them.
struct Presented {
  std::optional<platform::DialError> dialError;
  std::expected<void, std::string> handshake;
  std::optional<std::string> keyHash;
  bool orderKey = false;
  bool olderThanOrder = false;
  bool listsName = false;
  std::expected<void, std::string> verified;
  std::vector<std::string> names;
};

// Finds what follows from a handshake alone, with `setup`; like HandshakeWith
// it logs nothing and touches no run state. The DNS answers for the leaf's
// names are asked ahead too when the setup says so, so that the name checks
// find them among the shared answers (platform::SharedAnswers).
Presented Examine(const ProbeSetup& setup, const std::string& url, Handshake done);

// The rest of the probe, on the run's thread: reports a failed connection or
// handshake, skips the order's own key, reports a failed validation and
// hands every DNS name to checkFqdn.
void Judge(RunContext& ctx, const std::string& url, Presented presented);

// SHA-1 (lower-case hex) of the key text of the certificate's public key.
// A key that is neither RSA nor ECDSA ends the process with status 2.
std::string getModulusHash(X509* cert);

// An error text for a warning: up to 70 bytes whole, a longer one cut to its
// first 70 bytes followed by "...".
std::string Shorten(const std::string& text);

}  // namespace reruzavazad
