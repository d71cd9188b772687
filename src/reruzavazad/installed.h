// The server's installed certificate, ../ssl/<stem>.pem, as the operator's
// tools see it: subject, names, end of validity and whether it belongs to
// the server's key ../ssl/<stem>.key. Reads only.
#pragma once

#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace reruzavazad {

struct InstalledCertificate {
  std::string path;                // ../ssl/<stem>.pem
  std::string subject;             // RFC 2253 form
  std::vector<std::string> names;  // DNS names, in certificate order
  std::time_t notAfter = 0;        // end of validity
  // Whether the certificate's public key is the key file's; none when the
  // key was not compared or could not be read (keyProblem says why).
  std::optional<bool> matchesKey;
  std::string keyProblem;
};

// The installed certificate files of the address `ip`.
std::string CertificatePath(const std::string& ip);
std::string ChainPath(const std::string& ip);
std::string KeyPath(const std::string& ip);

// The first certificate of the file; an error naming the file when it is
// missing, unreadable or holds no certificate. The key file is read only
// with `compareKey`.
std::expected<InstalledCertificate, std::string> ReadInstalled(const std::string& ip, bool compareKey);

}  // namespace reruzavazad
