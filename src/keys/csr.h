// The server's private key and certificate signing request: Create makes a
// new RSA key and the PKCS #10 request for it, and writes both as PEM to
// ../ssl/<stem>.key and ../ssl/<stem>.csr. The request's DER is built here
// field by field (der.h); RequestInfo and CertificationRequest are its parts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "layout/layout.h"

namespace keys {

// The subject's attributes, in the order the request lists them. The first
// four are always present; the common name only when it is not empty.
struct Subject {
  std::string Country;
  std::string StateOrProvince;
  std::string Locality;
  std::string Organization;
  std::string CommonName;
};

// The CertificationRequestInfo: version 0, the subject, the public key
// (`rsaPublicKey` is the DER of the key's modulus and exponent) and the
// fixed extension-request attribute. A subject text that is not valid UTF-8
// is an error.
std::expected<std::string, std::string> RequestInfo(const Subject& subject, std::string_view rsaPublicKey);

// The CertificationRequest around the request info's bytes and the SHA-1
// with RSA signature over them.
std::string CertificationRequest(std::string_view requestInfo, std::string_view signature);

// The two files of an address, as the installation's layout names them.
using layout::CsrFile;
using layout::KeyFile;

// Makes a new key and its request, with `commonName` and the organisation of
// config::Conf as subject, and writes both files of `ip`. A key file that
// exists is first kept as <stem>.key.bak; a differing <stem>.key.bak kept
// before moves to <stem>.key.bak.<n>, so no key is ever lost. Failures are
// logged at "Error", which ends the process.
void Create(const std::string& commonName, const std::string& ip);

}  // namespace keys
