// The server's RSA key through OpenSSL: generation from the secure random
// source, the PKCS #1 encoding of the whole key, the DER of its public half
// (by our own writer), and the SHA-1 signature with RSASSA-PKCS1-v1_5.
#pragma once

#include <openssl/evp.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace keys {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A new key of two primes with the public exponent 65537.
std::expected<Key, std::string> GenerateKey(unsigned bits);

// The RSAPrivateKey of PKCS #1: version, modulus, both exponents, the primes
// and the CRT values.
std::expected<std::string, std::string> PrivateKeyDer(EVP_PKEY* key);

// The rsaPublicKey SEQUENCE of the modulus and the public exponent.
std::expected<std::string, std::string> PublicKeyDer(EVP_PKEY* key);

// The signature over the SHA-1 digest of `data`; as long as the modulus.
std::expected<std::string, std::string> SignSha1(EVP_PKEY* key, std::string_view data);

}  // namespace keys
