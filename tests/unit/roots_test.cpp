// Trusted roots parsed when a path needs them: a store trusts what it would
// trust with every root parsed at once, and parses no more than the paths
// through it can look up.
#include "platform/roots.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/x509.h"
#include "test_certs.h"

namespace {

// A certificate named `subject` for `key`, issued under `issuer` by
// `signer`; a CA when `ca`.
platform::X509Ptr issue(const char* subject, EVP_PKEY* key, const char* issuer, EVP_PKEY* signer, bool ca) {
  platform::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer), -1, -1, 0);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, nullptr, cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert.get(), basic, -1);
  X509_EXTENSION_free(basic);
  X509_sign(cert.get(), signer, EVP_sha256());
  return cert;
}

std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, testcerts::BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return testcerts::drain(bio.get());
}

int parsedRoots(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

TEST(LazyRoots, PathsEndWhereTheyWouldWithEveryRootParsed) {
  auto oldKey = testcerts::newKey(), newKey = testcerts::newKey(), otherKey = testcerts::newKey(),
       leafKey = testcerts::newKey();
  // A new root known to the bundle only as cross-signed by an old root, an
  // unrelated root, and a block that is no certificate.
  auto old = issue("Old Root", oldKey.get(), "Old Root", oldKey.get(), true);
  auto cross = issue("New Root", newKey.get(), "Old Root", oldKey.get(), true);
  auto other = issue("Other Root", otherKey.get(), "Other Root", otherKey.get(), true);
  const std::string broken = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";
  auto store = platform::RootStore(pemOf(other.get()) + broken + pemOf(cross.get()) + pemOf(old.get()), false);
  ASSERT_TRUE(store);
  EXPECT_EQ(parsedRoots(store.get()), 0);

  // The leaf's issuer is the new root; the path goes on through the
  // cross-signature to the old root, which the store parses in turn.
  auto leaf = issue("site.test", leafKey.get(), "New Root", newKey.get(), false);
  auto path = platform::VerifyPath(leaf.get(), {}, store.get(), false);
  ASSERT_TRUE(path) << path.error();
  ASSERT_EQ(path->size(), 3u);
  char name[64];
  X509_NAME_get_text_by_NID(X509_get_subject_name((*path)[2].get()), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "Old Root");
  EXPECT_EQ(parsedRoots(store.get()), 2);  // the unrelated root was never needed

  // A leaf of a key no root vouches for finds nothing, as before.
  auto stranger = issue("evil.test", leafKey.get(), "Nobody", leafKey.get(), false);
  EXPECT_FALSE(platform::VerifyPath(stranger.get(), {}, store.get(), false));
  // Every certificate of a store is an anchor of a partial chain: the
  // unrelated root is found by its own name.
  EXPECT_TRUE(platform::VerifyPath(other.get(), {}, store.get(), true));
  EXPECT_EQ(parsedRoots(store.get()), 3);
}

// The system's bundle is read by the probe and by the HTTPS client, under
// two names: decoded once while it is unchanged, read again once it changes.
TEST(LazyRoots, AFileIsDecodedOnceWhileItIsUnchanged) {
  auto key = testcerts::newKey();
  const auto dir = std::filesystem::temp_directory_path() / ("rz-roots-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "bundle.pem", link = dir / "cert.pem";
  std::ofstream(file) << pemOf(issue("One", key.get(), "One", key.get(), true).get());
  std::filesystem::create_symlink(file, link);
  auto first = platform::ReadRootsFile(file, 1 << 20), second = platform::ReadRootsFile(link, 1 << 20);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(platform::RootCount(**first), 1u);

  std::ofstream(file, std::ios::app) << pemOf(issue("Two", key.get(), "Two", key.get(), true).get());
  auto changed = platform::ReadRootsFile(link, 1 << 20);
  ASSERT_TRUE(changed);
  EXPECT_EQ(platform::RootCount(**changed), 2u);
  EXPECT_FALSE(platform::ReadRootsFile(dir / "missing.pem", 1 << 20));
  // What was read under a larger limit is no reason to pass a smaller one.
  auto limited = platform::ReadRootsFile(link, 100);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().refused);
  std::filesystem::remove_all(dir);
}

}  // namespace
