#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace platform {

namespace {

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

constexpr const char* kBadKey = "the website's certificate key is neither RSA nor ECDSA";

bool rsaOrEcdsa(X509* leaf) {
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
  int type = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  return type == EVP_PKEY_RSA || type == EVP_PKEY_EC;
}

}  // namespace

std::string OpenSSLError(const std::string& fallback) {
  // The first error of the queue is the cause; later ones are consequences.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

TlsClient NewTlsClient() {
  ERR_clear_error();
  TlsClient client;
  client.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!client.ctx) {
    client.error = "TLS set-up failed: " + OpenSSLError("no context");
    return client;
  }
  // The chain is taken as presented and judged later against the
  // installation's own roots: the handshake verifies nothing.
  SSL_CTX_set_verify(client.ctx.get(), SSL_VERIFY_NONE, nullptr);
  // The website's whole flight in one read where it has arrived, instead of
  // a read for each record's header and one for its body.
  SSL_CTX_set_read_ahead(client.ctx.get(), 1);
  return client;
}

std::expected<std::vector<X509Ptr>, std::string> PresentedChain(const TlsClient& client, int fd,
                                                                const std::string& serverName,
                                                                std::chrono::steady_clock::time_point deadline) {
  if (!client.ctx) return std::unexpected(client.error);
  ERR_clear_error();
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(client.ctx.get()));
  // An empty name asks for the certificate of a client that names no website.
  if (!ssl || !SSL_set_fd(ssl.get(), fd) ||
      (!serverName.empty() && !SSL_set_tlsext_host_name(ssl.get(), serverName.c_str())))
    return std::unexpected("TLS set-up failed: " + OpenSSLError("no connection"));

  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return std::unexpected(std::string("TLS handshake timed out"));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      int saved = errno;
      std::string text = OpenSSLError("");
      if (!text.empty()) return std::unexpected("TLS handshake failed: " + text);
      return std::unexpected(std::string("TLS handshake failed: ") +
                             (saved ? std::strerror(saved) : "connection closed by the website"));
    }
    return std::unexpected("TLS handshake failed: " + OpenSSLError("unknown error"));
  }

  std::vector<X509Ptr> chain;
  if (STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(presented); ++i) {
      X509* cert = sk_X509_value(presented, i);
      X509_up_ref(cert);
      chain.emplace_back(cert);
    }
  }
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  if (chain.empty()) return std::unexpected(std::string("the website presented no certificate"));
  // Only the key type of the leaf can fail the probe here.
  if (!rsaOrEcdsa(chain.front().get())) return std::unexpected(std::string(kBadKey));
  return chain;
}

}  // namespace platform
