// The TLS client of the website probe: a handshake with server name
// indication that hands over the certificates the server presented, without
// verifying them. Only RSA and ECDSA leaf keys are accepted.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The client side of the probe's handshakes. Making one is costly (OpenSSL
// fetches its algorithms for it), so a run makes one and every handshake of
// the run shares it, from any thread. Without a context, `error` says why.
struct TlsClient {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  std::string error;
};
TlsClient NewTlsClient();

// Runs the handshake on the connected non-blocking socket `fd` and returns
// the presented chain, leaf first. An empty `serverName` sends no server
// name. The handshake must end by `deadline`.
// The connection is shut down before returning; the caller closes the socket.
std::expected<std::vector<X509Ptr>, std::string> PresentedChain(const TlsClient& client, int fd,
                                                                const std::string& serverName,
                                                                std::chrono::steady_clock::time_point deadline);

// The most useful text of the OpenSSL error queue (which it clears), or
// `fallback` when the queue is empty. For every OpenSSL step of the program.
std::string OpenSSLError(const std::string& fallback);

}  // namespace platform
