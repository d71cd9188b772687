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

// Stands in for the handshake's certificate verification: the chain is taken
// as presented and judged later against the installation's own roots. Only
// the key type of the leaf can fail the handshake here; the connection's
// application data is the flag that says so.
int acceptRsaOrEcdsa(X509_STORE_CTX* ctx, void*) {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
  int type = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  if (type == EVP_PKEY_RSA || type == EVP_PKEY_EC) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl) *static_cast<bool*>(SSL_get_app_data(ssl)) = true;
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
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
  SSL_CTX_set_verify(client.ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(client.ctx.get(), acceptRsaOrEcdsa, nullptr);
  return client;
}

std::expected<std::vector<X509Ptr>, std::string> PresentedChain(const TlsClient& client, int fd,
                                                                const std::string& serverName,
                                                                std::chrono::steady_clock::time_point deadline) {
  if (!client.ctx) return std::unexpected(client.error);
  ERR_clear_error();
  bool badKey = false;
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(client.ctx.get()));
  // An empty name asks for the certificate of a client that names no website.
  if (!ssl || !SSL_set_fd(ssl.get(), fd) ||
      (!serverName.empty() && !SSL_set_tlsext_host_name(ssl.get(), serverName.c_str())))
    return std::unexpected("TLS set-up failed: " + OpenSSLError("no connection"));
  SSL_set_app_data(ssl.get(), &badKey);

  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return std::unexpected(std::string("TLS handshake timed out"));
      continue;
    }
    if (badKey) {
      ERR_clear_error();
      return std::unexpected(std::string(kBadKey));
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
  return chain;
}

}  // namespace platform
