/*
 * Makes an RSA key with OpenSSL and turns it into strings: two DER forms and a signature.
 * GenerateKey hands the caller an owning Key; the other functions borrow the raw pointer and never
 * free it. OpenSSL contexts sit in smart pointers, so an early return releases them. A failed
 * OpenSSL call ends the function at once with an error that names the step.
 */
#include "keys/rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/rsa.h>

#include "keys/der.h"
#include "platform/tls.h"

namespace keys {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

// Yields a bare std::unexpected, so it converts to GenerateKey's result as well as to the string
// results.
std::unexpected<std::string> failed(const std::string& step) {
  return std::unexpected(step + ": " + platform::OpenSSLError("unknown error"));
}

std::expected<std::string, std::string> bigEndian(EVP_PKEY* key, const char* param) {
  // Starting from null makes OpenSSL allocate the number, which is then ours to free, hence the
  // Bignum right after the call.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return failed(std::string("RSA parameter ") + param);
  Bignum bn(raw);
  // BN_num_bytes counts no leading zero bytes: 65537 gives the three bytes 01 00 01.
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

}  // namespace

std::expected<Key, std::string> GenerateKey(unsigned bits) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return failed("RSA key generation");
  // The set1 call below copies the exponent, so this one is still freed here.
  Bignum exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
    return failed("RSA key parameters");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return failed("RSA key generation");
  return Key(raw);
}

std::expected<std::string, std::string> PrivateKeyDer(EVP_PKEY* key) {
  // "type-specific" is the PKCS #1 structure for an RSA key.
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t length = 0;
  // A context can come back even when no encoder fits the key, so the count is checked too.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1)
    return failed("PKCS #1 encoding");
  std::string der(reinterpret_cast<char*>(data), length);
  // The buffer holds the private key, so it is wiped before it is freed.
  OPENSSL_clear_free(data, length);
  return der;
}

std::expected<std::string, std::string> PublicKeyDer(EVP_PKEY* key) {
  auto n = bigEndian(key, OSSL_PKEY_PARAM_RSA_N);
  if (!n) return n;
  auto e = bigEndian(key, OSSL_PKEY_PARAM_RSA_E);
  if (!e) return e;
  return der::Sequence({der::UnsignedInteger(*n), der::UnsignedInteger(*e)});
}

std::expected<std::string, std::string> SignSha1(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha1(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return failed("SHA-1 signature");
  size_t length = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  // With a null buffer this only reports the size needed, 256 bytes for a 2048-bit key; the second
  // call signs and sets the length written.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, in, data.size()) != 1) return failed("SHA-1 signature");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, in, data.size()) != 1)
    return failed("SHA-1 signature");
  signature.resize(length);
  return signature;
}

}  // namespace keys
