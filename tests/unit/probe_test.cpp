#include "reruzavazad/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ends_run.h"
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <memory>

using namespace reruzavazad;

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// An unsigned certificate that only carries `key`: all the hash looks at.
Cert certWith(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (key) X509_set_pubkey(cert.get(), key);
  return cert;
}

// An RSA public key with the given modulus (hexadecimal) and exponent 3.
Key rsaKey(const char* modulusHex) {
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, modulusHex);
  BIGNUM* e = BN_new();
  BN_set_word(e, 3);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Key(key);
}

std::string sha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char hex[3];
  std::string out;
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// Upper-case hex of bytes with leading zero digits dropped.
std::string stripped(const unsigned char* bytes, size_t len) {
  std::string hex;
  char two[3];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    hex += two;
  }
  return hex.substr(std::min(hex.find_first_not_of('0'), hex.size() - 1));
}

}  // namespace

TEST(ModulusHash, RsaModulusWithoutLeadingZeros) {
  struct Case {
    const char* modulus;
    const char* hash;  // SHA-1 of the key text, computed outside this program
  } cases[] = {
      {"F", "9ac07b82204e0c2ce7edd47a60ee670f4e3a4b86"},    // "Modulus=F\n", not 0F
      {"FF", "59d917dac96bbe3d94832abfa6aa260e50654b72"},   // "Modulus=FF\n"
      {"0FFF", "a96190b13b1f49b254effd8b01168b3deeb6f200"}, // "Modulus=FFF\n"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modulus);
    Key key = rsaKey(c.modulus);
    ASSERT_TRUE(key);
    EXPECT_EQ(getModulusHash(certWith(key.get()).get()), c.hash);
  }
}

TEST(ModulusHash, EcdsaAffineCoordinates) {
  // Keys until one whose x coordinate starts with a zero digit, so that the
  // dropping of leading zeros is shown on a real point as well.
  bool sawLeadingZero = false;
  for (int i = 0; i < 400 && !sawLeadingZero; ++i) {
    Key key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    unsigned char point[65];
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len), 1);
    ASSERT_EQ(len, 65u);  // 04 || X || Y
    sawLeadingZero = point[1] < 0x10;
    std::string text = "X=" + stripped(point + 1, 32) + "Y=" + stripped(point + 33, 32) + "\n";
    EXPECT_EQ(getModulusHash(certWith(key.get()).get()), sha1Hex(text));
    // The same key stored as a compressed point has the same text.
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"), 1);
    Cert compressed = certWith(key.get());
    ASSERT_EQ(ASN1_STRING_length(X509_get0_pubkey_bitstr(compressed.get())), 33);
    EXPECT_EQ(getModulusHash(compressed.get()), sha1Hex(text));
  }
  EXPECT_TRUE(sawLeadingZero);
}

TEST(ModulusHash, OtherKeysStopWithStatus2) {
  Key ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  EXPECT_EXIT(EndsRun([&] { getModulusHash(certWith(ed.get()).get()); }), testing::ExitedWithCode(2),
              "^Unknown public key algorithm\n$");
  EXPECT_EXIT(EndsRun([&] { getModulusHash(certWith(nullptr).get()); }), testing::ExitedWithCode(2),
              "^Unknown public key algorithm\n$");
}

TEST(Probe, ErrorTextsShortenedAt70Bytes) {
  std::string seventy(70, 'e');
  EXPECT_EQ(Shorten(""), "");
  EXPECT_EQ(Shorten(seventy), seventy);
  EXPECT_EQ(Shorten(seventy + "x"), seventy + "...");
  EXPECT_EQ(Shorten(seventy + "xyz and more"), seventy + "...");
}
