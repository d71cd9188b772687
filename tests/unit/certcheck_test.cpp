#include "soap/certcheck.h"

#include <gtest/gtest.h>

#include "test_certs.h"

namespace {

using namespace testcerts;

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
