#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ends_run.h"

#include <memory>

#include "keys/csr.h"
#include "keys/der.h"
#include "keys/rsa.h"
#include "soap_fixture.h"

using testing::ElementsAre;

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

using namespace keys;

TEST(Der, ElementsAndLengths) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {der::Integer(0), "02 01 00"},
      {der::Integer(127), "02 01 7F"},
      {der::Integer(128), "02 02 00 80"},
      {der::Integer(65537), "02 03 01 00 01"},
      {der::Integer(-1), "02 01 FF"},
      {der::Integer(-128), "02 01 80"},
      {der::Integer(-129), "02 02 FF 7F"},
      {der::UnsignedInteger(bytes({0x00, 0x00, 0x80})), "02 02 00 80"},
      {der::UnsignedInteger(bytes({0x01, 0x00, 0x01})), "02 03 01 00 01"},
      {der::UnsignedInteger(""), "02 01 00"},
      {der::BitString(bytes({0xAB})), "03 02 00 AB"},
      {der::NamedBits({0, 2}), "03 02 05 A0"},
      {der::NamedBits({}), "03 01 00"},
      {der::NamedBits({8}), "03 03 07 00 80"},
      {der::ObjectIdentifier("1.2.840.113549.1.1.1"), "06 09 2A 86 48 86 F7 0D 01 01 01"},
      {der::ObjectIdentifier("2.5.29.19"), "06 03 55 1D 13"},
      {der::Sequence({der::Integer(0)}), "30 03 02 01 00"},
      {der::Explicit(0, {der::Integer(0)}), "A0 03 02 01 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want);

  // Lengths in their shortest form: one byte below 128, then 81 xx, 82 xx xx.
  EXPECT_EQ(hex(der::OctetString(std::string(127, 'a')).substr(0, 2)), "04 7F");
  EXPECT_EQ(hex(der::OctetString(std::string(128, 'a')).substr(0, 3)), "04 81 80");
  EXPECT_EQ(hex(der::OctetString(std::string(255, 'a')).substr(0, 3)), "04 81 FF");
  EXPECT_EQ(hex(der::OctetString(std::string(256, 'a')).substr(0, 4)), "04 82 01 00");
  EXPECT_EQ(der::OctetString(std::string(256, 'a')).size(), 260u);
}

TEST(Der, PrintableOrUtf8String) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"US", "13 02 55 53"},
      {"", "13 00"},
      {"*.example.com", "13 0D 2A 2E 65 78 61 6D 70 6C 65 2E 63 6F 6D"},
      {"a'()+,-./:=? z", "13 0E 61 27 28 29 2B 2C 2D 2E 2F 3A 3D 3F 20 7A"},
      {"A&B", "0C 03 41 26 42"},
      {"a_b", "0C 03 61 5F 62"},
      {"Z\xC3\xBCrich", "0C 07 5A C3 BC 72 69 63 68"},
      {"a@b", "0C 03 61 40 62"},
  };
  for (const auto& c : cases) {
    auto got = der::DirectoryString(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(hex(*got), c.want) << c.text;
  }
  EXPECT_FALSE(der::DirectoryString("caf\xE9"));
}

// The request info with a short stand-in public key, byte for byte.
TEST(RequestInfo, ByteLayout) {
  const std::string pub = der::Sequence({der::Integer(5), der::Integer(65537)});
  auto info = RequestInfo({"US", "Illinois", "", "A&B Hosting", "*.example.com"}, pub);
  ASSERT_TRUE(info);
  const std::string want =
      "30 81 A8 "
      "02 01 00 "
      "30 59 "
      "31 0B 30 09 06 03 55 04 06 13 02 55 53 "                                     // C=US
      "31 11 30 0F 06 03 55 04 08 13 08 49 6C 6C 69 6E 6F 69 73 "                   // ST=Illinois
      "31 09 30 07 06 03 55 04 07 13 00 "                                           // L, empty
      "31 14 30 12 06 03 55 04 0A 0C 0B 41 26 42 20 48 6F 73 74 69 6E 67 "          // O, UTF8String
      "31 16 30 14 06 03 55 04 03 13 0D 2A 2E 65 78 61 6D 70 6C 65 2E 63 6F 6D "    // CN, wildcard
      "30 1A 30 0B 06 09 2A 86 48 86 F7 0D 01 01 01 "                               // rsaEncryption, no NULL
      "03 0B 00 30 08 02 01 05 02 03 01 00 01 "
      "A0 2C 30 2A 06 09 2A 86 48 86 F7 0D 01 09 0E 31 1D 30 1B 30 0C 06 03 55 1D 13 04 05 30 03 02 01 00 30 0B 06 "
      "03 55 1D 0F 04 04 03 02 05 A0";
  EXPECT_EQ(hex(*info), want);

  // Without a common name the subject ends with the organisation.
  auto noName = RequestInfo({"", "", "", "", ""}, pub);
  ASSERT_TRUE(noName);
  EXPECT_NE(hex(*noName).find("30 2C 31 09 30 07 06 03 55 04 06 13 00 31 09 30 07 06 03 55 04 08 13 00 "
                              "31 09 30 07 06 03 55 04 07 13 00 31 09 30 07 06 03 55 04 0A 13 00 30 1A"),
            std::string::npos)
      << hex(*noName);

  auto bad = RequestInfo({"US", "", "", "Caf\xE9", "www.example.com"}, pub);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "subject attribute 2.5.4.10: text is not valid UTF-8");
}

TEST(CertificationRequest, WrapsInfoAlgorithmAndSignature) {
  EXPECT_EQ(hex(CertificationRequest(der::Sequence({}), std::string(2, '\x7F'))),
            "30 14 30 00 30 0B 06 09 2A 86 48 86 F7 0D 01 01 05 03 03 00 7F 7F");
}

class CreateTest : public SoapInstallation {
 protected:
  void SetUp() override {
    SoapInstallation::SetUp();
    auto& org = config::Conf.Organization;
    org.Country = "US";
    org.StateOrProvince = "Illinois";
    org.Locality = "";
    org.Organization = "Example & Sons";
  }
  std::filesystem::path ssl(const std::string& name) { return root_ / "ssl" / name; }
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

std::string modulus(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(n);
  return out;
}

// Every line of a PEM text between its BEGIN and END lines has 64
// characters but the last, and every line ends with a line feed.
void expectPemLines(const std::string& pem, const std::string& label) {
  ASSERT_TRUE(pem.starts_with("-----BEGIN " + label + "-----\n")) << pem;
  ASSERT_TRUE(pem.ends_with("\n-----END " + label + "-----\n")) << pem;
  std::vector<std::string> lines;
  for (size_t from = 0; from < pem.size();) {
    size_t end = pem.find('\n', from);
    lines.push_back(pem.substr(from, end - from));
    from = end + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_GT(lines[lines.size() - 2].size(), 0u);
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);
}

TEST_F(CreateTest, KeyAndMatchingSignedRequest) {
  Create("www.example.test", "192.0.2.10");
  EXPECT_THAT(logged(), ElementsAre());
  const std::string keyPem = get("ssl/192-0-2-10.key"), csrPem = get("ssl/192-0-2-10.csr");
  expectPemLines(keyPem, "RSA PRIVATE KEY");
  expectPemLines(csrPem, "CERTIFICATE REQUEST");
  EXPECT_EQ(modeOf(ssl("192-0-2-10.key")), 0600);
  EXPECT_EQ(modeOf(ssl("192-0-2-10.csr")), 0600);

  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  std::unique_ptr<BIO, BioFree> csrBio(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
  std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_bio_X509_REQ(csrBio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  EVP_PKEY* carried = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(X509_REQ_verify(req.get(), carried), 1);
  EXPECT_EQ(modulus(carried), modulus(key.get()));
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha1WithRSAEncryption);

  // The info inside is exactly what RequestInfo makes for this key and subject.
  auto pub = PublicKeyDer(key.get());
  ASSERT_TRUE(pub);
  auto info = RequestInfo({"US", "Illinois", "", "Example & Sons", "www.example.test"}, *pub);
  ASSERT_TRUE(info);
  unsigned char* der = nullptr;
  int length = i2d_X509_REQ(req.get(), &der);
  ASSERT_GT(length, 0);
  const std::string whole(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  EXPECT_EQ(whole.substr(4, info->size()), *info);
  // Then the algorithm (13 bytes) and the BIT STRING 03 82 01 01 00 of the signature.
  EXPECT_EQ(whole.size(), 4 + info->size() + 13 + 5 + 256);
}

TEST_F(CreateTest, ReplacedKeyIsKeptAndItsModeStays) {
  // What a creation interrupted between its key and its request leaves: the
  // backup is the key the web server serves, and it differs from the key.
  put("ssl/192-0-2-10.key", "the key made before the interruption\n");
  chmod(ssl("192-0-2-10.key").c_str(), 0640);
  put("ssl/192-0-2-10.key.bak", "the key the web server serves\n");
  chmod(ssl("192-0-2-10.key.bak").c_str(), 0644);
  put("ssl/192-0-2-10.key.bak.1", "a key kept long ago\n");
  Create("www.example.test", "192.0.2.10");
  EXPECT_THAT(logged(), ElementsAre("6 An earlier private key was kept as ../ssl/192-0-2-10.key.bak.2",
                                    "6 The previous private key was kept as ../ssl/192-0-2-10.key.bak"));
  EXPECT_EQ(get("ssl/192-0-2-10.key.bak.2"), "the key the web server serves\n");
  EXPECT_EQ(get("ssl/192-0-2-10.key.bak.1"), "a key kept long ago\n");
  EXPECT_EQ(get("ssl/192-0-2-10.key.bak"), "the key made before the interruption\n");
  EXPECT_EQ(modeOf(ssl("192-0-2-10.key.bak")), 0600);
  EXPECT_TRUE(get("ssl/192-0-2-10.key").starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(modeOf(ssl("192-0-2-10.key")), 0640);
  EXPECT_TRUE(exists("ssl/192-0-2-10.csr"));
}

TEST_F(CreateTest, BackupOfTheSameKeyIsNotNumbered) {
  put("ssl/192-0-2-10.key", "the key the web server serves\n");
  put("ssl/192-0-2-10.key.bak", "the key the web server serves\n");
  Create("www.example.test", "192.0.2.10");
  EXPECT_THAT(logged(), ElementsAre("6 The previous private key was kept as ../ssl/192-0-2-10.key.bak"));
  EXPECT_EQ(get("ssl/192-0-2-10.key.bak"), "the key the web server serves\n");
  EXPECT_FALSE(exists("ssl/192-0-2-10.key.bak.1"));
}

TEST_F(CreateTest, RequestThatCannotBeWrittenPutsThePreviousKeyBack) {
  // Were the new key left in place, the next try would keep it as the backup
  // and the key the server had would be gone.
  put("ssl/192-0-2-10.key", "the key the web server serves\n");
  chmod(ssl("192-0-2-10.key").c_str(), 0640);
  std::filesystem::create_directory(ssl("192-0-2-10.csr"));
  EXPECT_EXIT(EndsRun([&] { Create("www.example.test", "192.0.2.10"); }), testing::ExitedWithCode(1),
              "Failed to open CSR for writing: write ../ssl/192-0-2-10.csr: Is a directory");
  EXPECT_EQ(get("ssl/192-0-2-10.key"), "the key the web server serves\n");
  EXPECT_EQ(modeOf(ssl("192-0-2-10.key")), 0640);
  EXPECT_FALSE(exists("ssl/192-0-2-10.key.bak"));

  std::filesystem::remove(ssl("192-0-2-10.csr"));
  Create("www.example.test", "192.0.2.10");
  EXPECT_EQ(get("ssl/192-0-2-10.key.bak"), "the key the web server serves\n");
  EXPECT_TRUE(exists("ssl/192-0-2-10.csr"));
}

TEST_F(CreateTest, SubjectThatCannotBeEncodedChangesNoFile) {
  put("ssl/192-0-2-10.key", "old key\n");
  config::Conf.Organization.Organization = "Caf\xE9";
  EXPECT_EXIT(EndsRun([&] { Create("www.example.test", "192.0.2.10"); }), testing::ExitedWithCode(1),
              "Failed to Marshal reqInfo: subject attribute 2.5.4.10: text is not valid UTF-8");
  EXPECT_EQ(get("ssl/192-0-2-10.key"), "old key\n");
  EXPECT_FALSE(exists("ssl/192-0-2-10.key.bak"));
  EXPECT_FALSE(exists("ssl/192-0-2-10.csr"));
}

TEST_F(CreateTest, UnwritableDirectoryIsAnError) {
  std::filesystem::remove_all(root_ / "ssl");
  EXPECT_EXIT(EndsRun([&] { Create("www.example.test", "192.0.2.10"); }), testing::ExitedWithCode(1),
              "Failed to open private key for writing: open ../ssl/192-0-2-10.key: No such file or directory");
}

}  // namespace
