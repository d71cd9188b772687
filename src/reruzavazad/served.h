// What the web server serves against what is installed: a run that wrote a
// new certificate or chain, or that finds the server still presenting an
// older certificate of the order's key (a reload that failed, a restart that
// never happened), has the server reload even when the order did not change.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <string>

#include "reruzavazad/options.h"

namespace reruzavazad {

struct RunContext;

// Whether `leaf`, a certificate of the order's key, is another one than the
// order's current certificate (DER `orderDer`, empty while there is none).
bool OlderThanOrder(X509* leaf, const std::string& orderDer);

// Called for a website that serves an older certificate of the order's key:
// notes the first one.
void NoteServedOlderCertificate(RunContext& ctx, const std::string& url);

// Called for every website that serves a certificate of the order's key:
// the places a reload must bring the installed certificate to.
void NoteServedOrderKey(RunContext& ctx, const std::string& url);

// Why the web server must reload although the workflow requested nothing,
// or nothing. Asks the server's address `ip` on `port`
// without a server name when the run has no other reason.
std::optional<std::string> ReloadReason(const RunContext& ctx, const std::string& ip, int64_t port);

}  // namespace reruzavazad
