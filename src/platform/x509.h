// What a parsed certificate says of itself: its DNS names, its period of
// validity, its DER bytes and whether a private key is its own; and the
// paths of trust from a certificate to a root.
#pragma once

#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls.h"

namespace platform {

// The certificate's DNS subject alternative names in certificate order.
std::vector<std::string> DnsNames(X509* cert);

// The DER encoding of the certificate; empty when it cannot be encoded.
std::string Der(X509* cert);

// An error naming the period when the current time lies outside it.
std::expected<void, std::string> ValidNow(X509* cert);

// Whether the PEM private key `keyPem` (PKCS #1 or PKCS #8) belongs to the
// certificate. An error when the key does not parse; a key that wants a
// passphrase is never asked for one.
std::expected<bool, std::string> KeyMatches(X509* cert, std::string_view keyPem);

// Whether two certificates are of one public key.
bool SameKey(X509* a, X509* b);

// Whether `a` starts strictly before `b`; false when a time cannot be read.
bool StartsBefore(X509* a, X509* b);

// Whether two certificates name one issuer.
bool SameIssuer(X509* a, X509* b);

// The certificate's period as the log shows it ("valid from Dec 18 06:32:18
// 2026 GMT until Dec 18 06:32:18 2027 GMT").
std::string PeriodText(X509* cert);

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// A store of trusted roots: the system's (OpenSSL's default places, which
// SSL_CERT_FILE and SSL_CERT_DIR move) when `system` is set, and every PEM
// block of type CERTIFICATE without headers in `pem` that parses as one
// certificate; other blocks are passed over. The certificates of `pem` are
// parsed when VerifyPath first needs them (roots.h).
X509StorePtr RootStore(std::string_view pem, bool system);

// Path validation of `cert` for a TLS server, with `intermediates` as the
// only untrusted certificates, to an anchor of `roots` (null: none). With
// `partialChain` every certificate of the store is an anchor; without it
// the path must end at a self-signed root. Without `leafPeriod` the
// period of `cert` itself is not examined (the caller judges it). The error
// is OpenSSL's reason, with the depth in the path where it is not the
// certificate itself. On success, the path from `cert` to its anchor. Safe
// from any thread on one store.
std::expected<std::vector<X509Ptr>, std::string> VerifyPath(X509* cert, const std::vector<X509Ptr>& intermediates,
                                                            X509_STORE* roots, bool partialChain,
                                                            bool leafPeriod = true);

}  // namespace platform
