#include "soap/certcheck.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::string drain(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return drain(bio.get());
}

// A self-signed certificate of `key` for `names`, valid from `fromDays` to
// `untilDays` days from now.
std::string certificate(EVP_PKEY* key, const std::string& names, long fromDays = -1, long untilDays = 90) {
  std::unique_ptr<X509, CertFree> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), untilDays * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  if (!names.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), key, EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return drain(bio.get());
}

soap::OrderDetail order(const std::string& cert) {
  soap::OrderDetail detail;
  detail.OrderInfo.DomainName = "order.test";
  detail.VeltoOVSANInfo.VeltoOVSANDetail = {{"shop.test", 3, {}, {}, {}, {}},
                                            {"waiting.test", 1, {}, {}, {}, {}},
                                            {"approved.test", 2, {}, {}, {}, {}},
                                            {"gone.test", 9, {}, {}, {}, {}}};
  detail.Fulfillment.ServerCertificate.X509Cert = cert;
  return detail;
}

}  // namespace

TEST(CertificateCheck, WhatMayReplaceTheInstalledCertificate) {
  Key key = newKey(), other = newKey(), ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const std::string names = "DNS:order.test,DNS:shop.test";
  const std::string good = certificate(key.get(), names);
  const std::string bogus = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string cert;
    std::optional<std::string> key;
    const char* refusal;  // nullptr: installable; "": does not parse
  };
  const std::vector<Case> cases = {
      {"good", good, keyPem(key.get()), nullptr},
      {"no key file: no key check", certificate(other.get(), names), std::nullopt, nullptr},
      {"names compared without case", certificate(key.get(), "DNS:Order.Test,DNS:SHOP.test"), keyPem(key.get()),
       nullptr},
      {"placeholder", "PENDING", keyPem(key.get()), ""},
      {"another key", certificate(other.get(), names), keyPem(key.get()), "it is not for the server's key"},
      {"key file that is no key", good, "garbage", "the server's key cannot be read"},
      {"expired", certificate(key.get(), names, -30, -1), keyPem(key.get()), "it is not valid now, valid from"},
      {"not valid yet", certificate(key.get(), names, 2, 90), keyPem(key.get()), "it is not valid now"},
      {"without the order's domain", certificate(key.get(), "DNS:shop.test"), keyPem(key.get()),
       "it does not list the order's name order.test"},
      {"without an issued name", certificate(key.get(), "DNS:order.test,DNS:other.test"), keyPem(key.get()),
       "it does not list the order's name shop.test"},
      {"two certificates", good + good, keyPem(key.get()), "the certificate text holds 2 certificates, not one"},
      {"good followed by a bogus block", good + bogus, keyPem(key.get()),
       "the certificate text holds more than the certificate: "},
      {"Ed25519 key", certificate(ed.get(), names), std::nullopt, "unknown key type"},
      {"good followed by a key", good + keyPem(key.get()), keyPem(key.get()), "a PEM block of type PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    auto checked = soap::CheckCertificate(order(c.cert), c.key);
    if (!c.refusal) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().reason;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    if (std::string(c.refusal) == "unknown key type") {
      EXPECT_TRUE(checked.error().unknownKeyType) << c.name;
      continue;
    }
    EXPECT_EQ(checked.error().unparsable, *c.refusal == '\0') << c.name;
    EXPECT_NE(checked.error().reason.find(c.refusal), std::string::npos) << c.name << ": " << checked.error().reason;
  }
}

TEST(CertificateCheck, ChainJoinedSoThatEveryCertificateReadsBack) {
  Key key = newKey();
  std::string first = certificate(key.get(), ""), second = certificate(key.get(), "");
  first.pop_back();  // no final line break
  second.pop_back();
  auto joined = soap::JoinChain({{"INTER", first}, {"ROOT", ""}, {"ROOT", second}});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, first + "\n" + second + "\n");

  auto bad = soap::JoinChain({{"INTER", first}, {"ROOT", "garbage"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "2 of 2: no PEM block");
  EXPECT_EQ(soap::JoinChain({}).value_or("x"), "");
}
