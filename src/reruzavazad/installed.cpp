#include "reruzavazad/installed.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "layout/layout.h"
#include "platform/files.h"
#include "platform/pem.h"
#include "platform/x509.h"
#include "reruzavazad/probe.h"

namespace reruzavazad {

namespace {

// A certificate file is some KiB; the limit keeps a device out.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

std::string subjectText(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out) return {};
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::time_t endOf(X509* cert) {
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) != 1) return 0;
  return timegm(&end);
}

// Compares public keys only: the private key is read into this process
// and dropped again, never shown.
void checkKey(InstalledCertificate& out, X509* cert, const std::string& keyPath) {
  auto text = platform::ReadLimited(keyPath, kMaxFileBytes);
  if (!text) {
    out.keyProblem = text.error().text;
    return;
  }
  // An encrypted key is never asked for: it counts as a key that cannot be read.
  auto matches = platform::KeyMatches(cert, *text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!matches) {
    out.keyProblem = keyPath + ": " + matches.error();
    return;
  }
  out.matchesKey = *matches;
}

}  // namespace

std::string CertificatePath(const std::string& ip) { return layout::CertificateFile(ip); }
std::string ChainPath(const std::string& ip) { return layout::ChainFile(ip); }
std::string KeyPath(const std::string& ip) { return layout::KeyFile(ip); }

std::expected<InstalledCertificate, std::string> ReadInstalled(const std::string& ip, bool compareKey) {
  InstalledCertificate out;
  out.path = CertificatePath(ip);
  auto text = platform::ReadLimited(out.path, kMaxFileBytes);
  if (!text) return std::unexpected(text.error().text);
  auto certs = platform::FirstBlockCertificates(*text);
  if (!certs) return std::unexpected(out.path + ": " + certs.error());
  X509* cert = certs->front().get();
  out.subject = subjectText(cert);
  out.names = platform::DnsNames(cert);
  out.notAfter = endOf(cert);
  if (compareKey) checkKey(out, cert, KeyPath(ip));
  return out;
}

}  // namespace reruzavazad
