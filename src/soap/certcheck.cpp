#include "soap/certcheck.h"

#include <strings.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/pem.h"
#include "platform/x509.h"

namespace soap {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::unexpected<CertificateRefusal> refuse(std::string reason) {
  return std::unexpected(CertificateRefusal{false, false, std::move(reason)});
}

// The names the certificate must list: the order's domain and its issued names.
std::vector<std::string> requiredNames(const OrderDetail& detail) {
  std::vector<std::string> names;
  if (!detail.OrderInfo.DomainName.empty()) names.push_back(detail.OrderInfo.DomainName);
  for (const auto& name : detail.VeltoOVSANInfo.VeltoOVSANDetail)
    if (name.VeltoOVSANStatus == kIssuedStatus) names.push_back(name.VeltoOVSAN);
  return names;
}

}  // namespace

std::expected<void, CertificateRefusal> CheckCertificate(const OrderDetail& detail,
                                                         const std::optional<std::string>& keyPem) {
  const std::string& text = detail.Fulfillment.ServerCertificate.X509Cert;
  if (!platform::FirstBlockCertificates(text)) return std::unexpected(CertificateRefusal{true, false, {}});
  auto certs = platform::AllCertificates(text);
  if (!certs) return refuse("the certificate text holds more than the certificate: " + certs.error());
  if (certs->size() != 1)
    return refuse("the certificate text holds " + std::to_string(certs->size()) + " certificates, not one");
  X509* cert = certs->front().get();
  const int type = EVP_PKEY_get_base_id(X509_get0_pubkey(cert));
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) return std::unexpected(CertificateRefusal{false, true, {}});

  if (auto valid = platform::ValidNow(cert); !valid) return refuse("it is not valid now, " + valid.error());
  if (keyPem) {
    auto matches = platform::KeyMatches(cert, *keyPem);
    if (!matches) return refuse("the server's key cannot be read: " + matches.error());
    if (!*matches) return refuse("it is not for the server's key");
  }
  const std::vector<std::string> listed = platform::DnsNames(cert);
  for (const auto& name : requiredNames(detail)) {
    auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& l) { return sameName(l, name); });
    if (found == listed.end()) return refuse("it does not list the order's name " + name);
  }
  return {};
}

std::expected<std::string, std::string> JoinChain(const std::vector<CACertificate>& chain) {
  std::string joined;
  size_t count = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    const std::string& text = chain[i].CACert;
    if (text.empty()) continue;
    auto certs = platform::AllCertificates(text);
    if (!certs)
      return std::unexpected(std::to_string(i + 1) + " of " + std::to_string(chain.size()) + ": " + certs.error());
    count += certs->size();
    joined += text;
    if (joined.back() != '\n') joined += '\n';
  }
  // Every certificate must read back from the file the web server gets.
  if (!joined.empty()) {
    auto back = platform::AllCertificates(joined);
    if (!back || back->size() != count)
      return std::unexpected(std::string("the joined chain does not read back whole"));
  }
  return joined;
}

}  // namespace soap
