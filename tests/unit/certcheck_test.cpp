/*
 * Checks the decisions made before an issued certificate is installed. Certificates are generated
 * on the spot, put into an OrderDetail by order(), and passed to soap::CheckCertificate with the
 * server's key and the installed certificate, or to soap::CheckChain with a store of trusted
 * roots. soap::JoinChain is tested on the text it puts together. Expected refusals are mostly
 * compared by a part of their text, so the wording of the messages is tied to these tables.
 */
#include "soap/certcheck.h"

#include <gtest/gtest.h>

#include "test_certs.h"

namespace {

using namespace testcerts;

// An order for order.test with four further names, of which just shop.test has status 3. A
// certificate for order.test and shop.test is accepted, so the names with status 1, 2 and 9 are
// not demanded of it.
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
  // key plays the server's key and other an unrelated one; ed is there for the key type that the
  // check does not know.
  Key key = newKey(), other = newKey(), ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const std::string names = "DNS:order.test,DNS:shop.test";
  const std::string good = certificate(key.get(), names);
  // Framed like a certificate but with a body that is none, to show that text after a good
  // certificate is not ignored.
  const std::string bogus = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string cert;
    // No value means that there is no key file, which is different from a file that cannot be read
    // as a key: "garbage" is refused.
    std::optional<std::string> key;
    const char* refusal;  // nullptr: installable; "": does not parse
    // Has a default so that rows about the certificate and key alone can leave it out.
    std::optional<std::string> installed = std::nullopt;  // the certificate installed now
  };
  // Age is judged by the start of validity. A certificate from 10 days ago is refused against an
  // installed one from 1 day ago, even if it runs to day 400 and the installed one to day 90. The
  // comparison applies only when the installed certificate has the same key and issuer, lists the
  // order's names and is valid now; the last four rows each break one of these and are accepted.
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
      // The key kept outside ssl/: the installed certificate's key is the server's.
      {"no key file, installed certificate of the same key", good, std::nullopt, nullptr,
       certificate(key.get(), "DNS:old.test")},
      {"no key file, installed certificate of another key", good, std::nullopt,
       "it is not for the key of the installed certificate", certificate(other.get(), names)},
      {"no key file, installed file unreadable as a certificate", good, std::nullopt, nullptr, "garbage"},
      {"the key file decides over the installed certificate", good, keyPem(key.get()), nullptr,
       certificate(other.get(), names)},
      // An answer that shows a certificate a newer one of the key replaced.
      {"older than the installed one of its key", certificate(key.get(), names, -10, 90), keyPem(key.get()),
       "it is older than the installed certificate of its key (valid from", certificate(key.get(), names, -1, 90)},
      {"older, without a key file", certificate(key.get(), names, -10, 60), std::nullopt,
       "it is older than the installed certificate of its key", certificate(key.get(), names, -1, 90)},
      // A re-issue under a shorter longest validity ends before the one it replaced.
      {"older, ending later", certificate(key.get(), names, -10, 400), keyPem(key.get()),
       "it is older than the installed certificate", certificate(key.get(), names, -1, 90)},
      // A stand-in of the operator's: another issuer, whatever its period.
      {"starts before a stand-in of another issuer", certificate(key.get(), names, -10, 30), keyPem(key.get()),
       nullptr, certificate(key.get(), names, -1, 3650, "stand-in")},
      {"older than an installed one short of a name", certificate(key.get(), names, -10, 90), keyPem(key.get()),
       nullptr, certificate(key.get(), "DNS:order.test", -1, 90)},
      {"older than an installed one not valid yet", certificate(key.get(), names, -10, 90), keyPem(key.get()), nullptr,
       certificate(key.get(), names, 2, 90)},
      {"older than an installed one of another key", certificate(key.get(), names, -10, 90), keyPem(key.get()),
       nullptr, certificate(other.get(), names, -1, 90)},
  };
  for (const auto& c : cases) {
    auto checked = soap::CheckCertificate(order(c.cert), c.key, c.installed);
    if (!c.refusal) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().reason;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    // This text marks the case and is not searched for in the reason; the refusal is recognised by
    // its flag.
    if (std::string(c.refusal) == "unknown key type") {
      EXPECT_TRUE(checked.error().unknownKeyType) << c.name;
      continue;
    }
    // Checks both directions: an empty refusal needs the flag set, and any other refusal needs it
    // clear. The search below always succeeds for an empty text, so for "PENDING" the flag is the
    // real check.
    EXPECT_EQ(checked.error().unparsable, *c.refusal == '\0') << c.name;
    EXPECT_NE(checked.error().reason.find(c.refusal), std::string::npos) << c.name << ": " << checked.error().reason;
  }
}

TEST(CertificateCheck, ChainJoinedSoThatEveryCertificateReadsBack) {
  Key key = newKey();
  std::string first = certificate(key.get(), ""), second = certificate(key.get(), "");
  // Without a line break added between them, the END line of the first certificate would run into
  // the BEGIN line of the second and neither would read back.
  first.pop_back();  // no final line break
  second.pop_back();
  // The entry with empty text in the middle is left out, with no blank line in its place.
  auto joined = soap::JoinChain({{"INTER", first}, {"ROOT", ""}, {"ROOT", second}});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, first + "\n" + second + "\n");

  auto bad = soap::JoinChain({{"INTER", first}, {"ROOT", "garbage"}});
  ASSERT_FALSE(bad);
  // The position counts from one, so the garbage in the second entry is "2 of 2".
  EXPECT_EQ(bad.error(), "2 of 2: no PEM block");
  // No certificates is a success with empty text; "x" would show up if it were an error.
  EXPECT_EQ(soap::JoinChain({}).value_or("x"), "");
}

namespace {

// A certificate of `key` for `names`, issued by `issuer` (its key and PEM);
// a CA when `ca`.
std::string issued(EVP_PKEY* key, const std::string& subject, EVP_PKEY* issuerKey, const std::string& issuerPem,
                   const std::string& names, bool ca, long fromDays = -1, long untilDays = 90) {
  // Starts from a self-signed certificate, which already has the key, names and period, then
  // changes the issuer and signs it again.
  std::string self = certificate(key, names, fromDays, untilDays, subject);
  // The BIO reads from the string's own memory without copying it, so self must live until the
  // certificate has been parsed.
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(self.data(), static_cast<int>(self.size())));
  std::unique_ptr<X509, CertFree> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<BIO, BioFree> parent(BIO_new_mem_buf(issuerPem.data(), static_cast<int>(issuerPem.size())));
  std::unique_ptr<X509, CertFree> issuerCert(PEM_read_bio_X509(parent.get(), nullptr, nullptr, nullptr));
  // A chain is followed by matching this name with the issuer's subject, so it is copied from the
  // issuer's certificate.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  if (ca) {
    // Without CA:TRUE the verification would not accept this certificate as the issuer of another.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Has to come after the changes above, because the signature covers the issuer name and the
  // extensions. It replaces the self-made signature with one by the issuer's key.
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  return drain(out.get());
}

// A self-signed CA certificate.
std::string rootCa(EVP_PKEY* key, const std::string& subject) {
  // The certificate serves as its own issuer: the subject and issuer names are the same and its
  // own key signs it.
  std::string self = certificate(key, "", -1, 90, subject);
  return issued(key, subject, key, self, "", true);
}

}  // namespace

TEST(CertificateCheck, TheChainIssuesTheCertificateUpToATrustedRoot) {
  Key rootKey = newKey(), interKey = newKey(), key = newKey(), otherKey = newKey();
  const std::string root = rootCa(rootKey.get(), "Test Root");
  const std::string inter = issued(interKey.get(), "Test Inter", rootKey.get(), root, "", true);
  const std::string names = "DNS:order.test,DNS:shop.test";
  // Two ways to the same root: leaf goes through the intermediate, byRoot is signed by the root
  // directly.
  const std::string leaf = issued(key.get(), "order.test", interKey.get(), inter, names, false);
  const std::string byRoot = issued(key.get(), "order.test", rootKey.get(), root, names, false);
  const std::string otherRoot = rootCa(otherKey.get(), "Other Root");
  const std::string otherLeaf = issued(key.get(), "order.test", otherKey.get(), otherRoot, names, false);
  // Only "Test Root" is trusted. "Other Root" stays outside, so a chain that is complete but ends
  // there must still be refused.
  platform::X509StorePtr roots = platform::RootStore(root, false);
  struct Case {
    const char* name;
    std::string cert;
    std::vector<std::string> chain;
    const char* refusal;  // nullptr: its chain
  };
  // With the intermediate alone the root comes from the store, so the answer need not list it. A
  // trusted root is not enough, though: byRoot with only the intermediate listed is refused,
  // because its issuer is not among the answer's CA certificates.
  const std::vector<Case> cases = {
      {"intermediate and root", leaf, {inter, root}, nullptr},
      {"intermediate alone", leaf, {inter}, nullptr},
      {"issued by the root, which the answer lists", byRoot, {root}, nullptr},
      {"no chain", leaf, {}, "its chain does not lead to a trusted root: unable to get local issuer certificate"},
      {"another authority's chain", otherLeaf, {inter, root}, "its chain does not lead to a trusted root"},
      {"another authority whole, root not trusted", otherLeaf, {otherRoot}, "its chain does not lead to a trusted root"},
      {"self-signed", certificate(key.get(), names), {inter, root}, "self-signed certificate"},
      {"issued by a trusted root outside the answer's chain", byRoot, {inter},
       "the answer's CA certificates did not issue it"},
      // Its own period is a check of its own: an ended one installed already
      // keeps its place while a new chain comes.
      {"ended", issued(key.get(), "order.test", interKey.get(), inter, names, false, -30, -1), {inter}, nullptr},
  };
  for (const auto& c : cases) {
    soap::OrderDetail detail = order(c.cert);
    // Roots are entered as "INTER" too, so the accepted cases show that the check does not depend
    // on a correct label.
    for (const auto& ca : c.chain) detail.Fulfillment.CACertificates.CACertificate.push_back({"INTER", ca});
    auto checked = soap::CheckChain(detail, roots.get());
    if (!c.refusal) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << c.name << ": " << checked.error();
  }
  // Nothing issued yet: nothing to check.
  EXPECT_TRUE(soap::CheckChain(order(""), roots.get()));
}
