// What a parsed certificate says of itself: its DNS names, its period of
// validity, its DER bytes and whether a private key is its own.
#pragma once

#include <openssl/x509.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace platform
