#include "soap/certcheck.h"

#include <strings.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "layout/layout.h"
#include "platform/files.h"
#include "platform/pem.h"
#include "platform/x509.h"

namespace soap {

namespace {

// A bundle of every public root is some hundred KiB.
constexpr size_t kMaxRootStoreBytes = size_t{64} << 20;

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

// The first of `required` that the certificate does not list.
std::optional<std::string> missingName(X509* cert, const std::vector<std::string>& required) {
  const std::vector<std::string> listed = platform::DnsNames(cert);
  for (const auto& name : required) {
    auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& l) { return sameName(l, name); });
    if (found == listed.end()) return name;
  }
  return std::nullopt;
}

// A certificate of the installed one's key and issuer that starts before it
// is one that a re-issue or a renewal replaced: a copy of the order that
// lags behind the order service shows it. Installing it would take every
// website back to a certificate the authority may have revoked when it
// replaced it (and run the deploy hook for it again). Its end does not
// tell: a re-issue under a shorter longest validity ends first. A
// certificate of another issuer (an operator's stand-in of the key) is not
// compared, nor one that starts in the same second. Only an installed
// certificate that may stay is kept this way: one out of its period or
// short of a name the order holds gives way to any certificate that passes
// the checks.
std::optional<std::string> olderThanInstalled(X509* cert, X509* installed, const std::vector<std::string>& required) {
  if (!platform::SameKey(cert, installed) || !platform::SameIssuer(cert, installed)) return std::nullopt;
  if (!platform::StartsBefore(cert, installed)) return std::nullopt;
  if (!platform::ValidNow(installed) || missingName(installed, required)) return std::nullopt;
  return "it is older than the installed certificate of its key (" + platform::PeriodText(cert) + ", the installed one " +
         platform::PeriodText(installed) + "): the order shows a certificate that a newer one replaced";
}

}  // namespace

std::expected<void, CertificateRefusal> CheckCertificate(const OrderDetail& detail,
                                                         const std::optional<std::string>& keyPem,
                                                         const std::optional<std::string>& installedPem) {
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
  // An installed file that does not parse has no key or start to compare with.
  std::expected<std::vector<platform::X509Ptr>, std::string> installed = std::unexpected(std::string("none"));
  if (installedPem) installed = platform::FirstBlockCertificates(*installedPem);
  if (!keyPem && installed && !platform::SameKey(cert, installed->front().get()))
    return refuse("it is not for the key of the installed certificate, which the web server uses");
  const std::vector<std::string> required = requiredNames(detail);
  if (auto missing = missingName(cert, required)) return refuse("it does not list the order's name " + *missing);
  if (installed)
    if (auto older = olderThanInstalled(cert, installed->front().get(), required)) return refuse(*older);
  return {};
}

std::expected<platform::X509StorePtr, std::string> ChainRoots() {
  std::string own;
  // Beside the system's roots, the operator's own (those the website probe
  // trusts too) and the copy of the bundle an older installation kept.
  for (const std::string& path : {layout::LocalRoots(), layout::RootStore()}) {
    auto bundle = platform::ReadLimited(path, kMaxRootStoreBytes);
    if (!bundle && bundle.error().refused) return std::unexpected(bundle.error().text);
    if (bundle) own += *bundle + "\n";
  }
  return platform::RootStore(own, true);
}

std::expected<void, std::string> CheckChain(const OrderDetail& detail, X509_STORE* roots) {
  const Fulfillment& fulfillment = detail.Fulfillment;
  if (fulfillment.ServerCertificate.X509Cert.empty()) return {};
  auto cert = platform::FirstBlockCertificates(fulfillment.ServerCertificate.X509Cert);
  if (!cert) return std::unexpected("the certificate does not parse: " + cert.error());
  std::vector<platform::X509Ptr> chain;
  for (const auto& entry : fulfillment.CACertificates.CACertificate) {
    if (entry.CACert.empty()) continue;
    auto certs = platform::AllCertificates(entry.CACert);
    if (!certs) return std::unexpected("a CA certificate does not parse: " + certs.error());
    for (auto& c : *certs) chain.push_back(std::move(c));
  }
  X509* leaf = cert->front().get();
  // The certificate's own period is a check of its own: an ended one that
  // is installed already keeps its place while a new chain comes.
  auto path = platform::VerifyPath(leaf, chain, roots, false, false);
  if (!path) return std::unexpected("its chain does not lead to a trusted root: " + path.error());
  // The answer's chain is what the server sends beside the certificate: a
  // certificate that a trusted root issued outside it would be sent with a
  // chain that is not its own.
  X509* issuer = path->size() > 1 ? (*path)[1].get() : nullptr;
  const bool issuedByChain = issuer && std::any_of(chain.begin(), chain.end(), [&](const platform::X509Ptr& c) {
    return X509_cmp(c.get(), issuer) == 0;
  });
  if (!issuedByChain) return std::unexpected(std::string("the answer's CA certificates did not issue it"));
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
