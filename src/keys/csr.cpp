#include "keys/csr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "keys/der.h"
#include "keys/rsa.h"
#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/pem.h"

namespace keys {

namespace {

constexpr unsigned kKeyBits = 2048;

constexpr std::string_view kPublicKeyRSA = "1.2.840.113549.1.1.1";
constexpr std::string_view kSignatureSHA1WithRSA = "1.2.840.113549.1.1.5";
constexpr std::string_view kExtensionRequest = "1.2.840.113549.1.9.14";
constexpr std::string_view kBasicConstraints = "2.5.29.19";
constexpr std::string_view kKeyUsage = "2.5.29.15";

// Bits of the key usage.
constexpr unsigned kDigitalSignature = 0, kKeyEncipherment = 2;

std::string algorithm(std::string_view oid) { return der::Sequence({der::ObjectIdentifier(oid)}); }

std::expected<std::string, std::string> name(const Subject& s) {
  const std::pair<std::string_view, const std::string*> attributes[] = {
      {"2.5.4.6", &s.Country},
      {"2.5.4.8", &s.StateOrProvince},
      {"2.5.4.7", &s.Locality},
      {"2.5.4.10", &s.Organization},
      {"2.5.4.3", &s.CommonName},
  };
  std::string rdns;
  for (const auto& [oid, value] : attributes) {
    if (value == &s.CommonName && value->empty()) continue;
    auto text = der::DirectoryString(*value);
    if (!text) return std::unexpected("subject attribute " + std::string(oid) + ": " + text.error());
    rdns += der::Set({der::Sequence({der::ObjectIdentifier(oid), *text})});
  }
  return der::Element(der::kSequence, rdns);
}

// The one attribute: a request for basic constraints (not a CA, path length
// 0) and for the key usages digital signature and key encipherment.
std::string extensionRequest() {
  // IsCA false is the default and left out; MaxPathLen 0 is written.
  const std::string basicConstraints = der::Sequence({der::Integer(0)});
  const std::string keyUsage = der::NamedBits({kDigitalSignature, kKeyEncipherment});
  const std::string extensions =
      der::Sequence({der::Sequence({der::ObjectIdentifier(kBasicConstraints), der::OctetString(basicConstraints)}),
                     der::Sequence({der::ObjectIdentifier(kKeyUsage), der::OctetString(keyUsage)})});
  return der::Explicit(0, {der::Sequence({der::ObjectIdentifier(kExtensionRequest), der::Set({extensions})})});
}

// The request's PEM text, or the failure already reported: the public key
// that cannot be encoded is the one failure that is not fatal.
std::expected<std::string, std::string> request(EVP_PKEY* key, const Subject& subject) {
  auto publicKey = PublicKeyDer(key);
  if (!publicKey) return std::unexpected(publicKey.error());
  auto info = RequestInfo(subject, *publicKey);
  if (!info) logger::Fail("Failed to Marshal reqInfo:", info.error());
  auto signature = SignSha1(key, *info);
  if (!signature) logger::Fail("Failed to sign the certificate request:", signature.error());
  auto pem = platform::PemEncode("CERTIFICATE REQUEST", CertificationRequest(*info, *signature));
  if (!pem) logger::Fail("Failed to Marshal csrReq:", pem.error());
  return *pem;
}

void failedToKeep(const std::string& why) { logger::Fail("Failed to keep the previous private key:", why); }

// An earlier backup that differs from the key about to be kept moves to the
// next numbered name first: it may be the key the web server serves, left
// behind by a creation that was interrupted before its request was written.
void keepOlderBackup(const std::string& keyFile, const std::string& previous) {
  const std::string backup = layout::KeyBackup(keyFile);
  auto older = platform::ReadFile(backup);
  if (!older) {
    if (!older.error().missing()) failedToKeep(older.error().text);
    return;
  }
  if (*older == previous) return;
  unsigned number = 1;
  while (platform::Exists(layout::NumberedKeyBackup(keyFile, number))) ++number;
  const std::string numbered = layout::NumberedKeyBackup(keyFile, number);
  // The lock keeps other runs out between the test and the rename.
  if (std::rename(backup.c_str(), numbered.c_str()) != 0)
    failedToKeep("rename " + backup + " " + numbered + ": " + std::strerror(errno));
  logger::Log(logger::Info, "An earlier private key was kept as", numbered);
}

// A key that is about to be replaced may be the one the web server serves
// and the order was made for: it stays beside the new one, and so does
// every key kept before it. True when there was one.
bool keepPreviousKey(const std::string& keyFile) {
  auto previous = platform::ReadFile(keyFile);
  if (!previous) {
    if (previous.error().missing()) return false;
    failedToKeep(previous.error().text);
  }
  keepOlderBackup(keyFile, *previous);
  const std::string backup = layout::KeyBackup(keyFile);
  // Made anew, so that it gets the private mode whatever an older one had.
  if (unlink(backup.c_str()) != 0 && errno != ENOENT) failedToKeep("unlink " + backup + ": " + std::strerror(errno));
  if (auto saved = platform::WriteFile(backup, *previous, 0600); !saved) failedToKeep(saved.error().text);
  logger::Log(logger::Info, "The previous private key was kept as", backup);
  return true;
}

// Puts the kept key back when the request for the new one could not be
// written. A key without its request is never ordered with. A rename needs
// no free space; the key file's mode stays.
void restorePreviousKey(const std::string& keyFile) {
  const std::string backup = layout::KeyBackup(keyFile);
  struct stat st{};
  if (stat(keyFile.c_str(), &st) == 0) chmod(backup.c_str(), st.st_mode & 07777);
  std::rename(backup.c_str(), keyFile.c_str());
}

}  // namespace

std::expected<std::string, std::string> RequestInfo(const Subject& subject, std::string_view rsaPublicKey) {
  auto subjectName = name(subject);
  if (!subjectName) return subjectName;
  const std::string publicKeyInfo = der::Sequence({algorithm(kPublicKeyRSA), der::BitString(rsaPublicKey)});
  return der::Sequence({der::Integer(0), *subjectName, publicKeyInfo, extensionRequest()});
}

std::string CertificationRequest(std::string_view requestInfo, std::string_view signature) {
  return der::Sequence({requestInfo, algorithm(kSignatureSHA1WithRSA), der::BitString(signature)});
}

void Create(const std::string& commonName, const std::string& ip) {
  auto key = GenerateKey(kKeyBits);
  if (!key) logger::Fail("Failed to generate private key:", key.error());
  auto keyDer = PrivateKeyDer(key->get());
  if (!keyDer) logger::Fail("Failed to generate private key:", keyDer.error());
  auto keyPem = platform::PemEncode("RSA PRIVATE KEY", *keyDer);
  if (!keyPem) logger::Fail("Failed to generate private key:", keyPem.error());

  // The request is complete in memory before any file changes, so that a
  // subject that cannot be encoded leaves the files as they were.
  const auto& org = config::Conf.Organization;
  auto csrPem = request(key->get(), {org.Country, org.StateOrProvince, org.Locality, org.Organization, commonName});

  const std::string keyFile = KeyFile(ip);
  const bool kept = keepPreviousKey(keyFile);
  if (auto saved = platform::WriteFile(keyFile, *keyPem, 0600); !saved)
    logger::Fail("Failed to open private key for writing:", saved.error().text);
  if (!csrPem) {
    logger::Log(logger::Info, "Failed to encode public key:", csrPem.error());
    return;
  }
  if (auto saved = platform::WriteFile(CsrFile(ip), *csrPem, 0600); !saved) {
    if (kept) restorePreviousKey(keyFile);
    logger::Fail("Failed to open CSR for writing:", saved.error().text);
  }
}

}  // namespace keys
