// The checks an order's certificate and CA chain pass before they replace
// the files the web server uses: a certificate that the server cannot use
// (another key, other names, out of its period, more than one) would take
// every website of the server down at the next reload, and one that its
// chain does not lead to a trusted root would be refused by every visitor.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/x509.h"
#include "soap/model.h"

namespace soap {

// The status of a name that the order holds as issued: every certificate
// issued since lists it.
inline constexpr int64_t kIssuedStatus = 3;

// Why the answer's certificate may not be installed: it must be the one
// certificate of its text, valid now, of the server's key (`keyPem`, when
// the server has a key file) and list the order's domain name and every
// name the order holds as issued. The text of a certificate that does not
// parse at all is "unparsable".
struct CertificateRefusal {
  bool unparsable = false;
  bool unknownKeyType = false;  // its key is neither RSA nor ECDSA
  std::string reason;
};
// Without a key file the certificate must be of the key of the certificate
// installed now (`installedPem`, when there is one that parses): the server
// keeps its key elsewhere, and that key is the installed certificate's.
// A certificate of the installed one's key and issuer that starts before it
// is refused while the installed one is valid and lists the names the order
// needs: the order shows a certificate that a newer one replaced.
std::expected<void, CertificateRefusal> CheckCertificate(const OrderDetail& detail,
                                                         const std::optional<std::string>& keyPem,
                                                         const std::optional<std::string>& installedPem = {});

// The trusted roots of the certificate's chain: the system's, the
// operator's own (../etc/local-roots.pem) and those of an older
// installation's ../lib/rootstore. An error when a bundle cannot be read (a
// missing one adds nothing).
std::expected<platform::X509StorePtr, std::string> ChainRoots();

// Why the answer's CA certificates are not the certificate's chain: the
// certificate's issuer must be one of them, and the path through them must
// end at a root of `roots`. Nothing to check while the answer has no
// certificate.
std::expected<void, std::string> CheckChain(const OrderDetail& detail, X509_STORE* roots);

// The chain file of the answer's CA certificates in their order, each ended
// by a line break so that the next one starts on a line of its own; an
// error names the first entry that does not parse.
std::expected<std::string, std::string> JoinChain(const std::vector<CACertificate>& chain);

}  // namespace soap
