// The simulator's certificate authority: a root and an intermediate made at
// first start and kept as PEM files in the state directory, the HTTPS server
// certificate for localhost, and the issuing of order certificates from a
// public key (of a CSR or of a key the simulator made itself).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ordersim::pki {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Authority {
  Key root_key;
  Cert root;
  Key inter_key;
  Cert inter;
  Key server_key;
  Cert server;
  std::filesystem::path ca_file;  // the root alone: the bundle clients trust
};

// Loads the CA from DIR, or makes and stores it when DIR has none yet.
std::expected<Authority, std::string> load_or_create(const std::filesystem::path& dir);

std::string cert_pem(X509* cert);
std::string private_key_pem(EVP_PKEY* key);
std::string public_key_pem(EVP_PKEY* key);
// Reads a private or a public key in PEM.
std::expected<Key, std::string> read_key(const std::string& pem);
std::expected<Cert, std::string> read_cert(const std::string& pem);

// An RSA key of the size servers use for their order certificates.
std::expected<Key, std::string> new_rsa_key();

// What an order keeps of its certificate signing request.
struct CsrInfo {
  std::string public_key_pem;
  std::string subject_der_hex;  // the request's subject, reused in the certificate
};
// Parses a PEM request and checks its self-signature.
std::expected<CsrInfo, std::string> read_csr(const std::string& pem);

struct IssueRequest {
  std::string public_key_pem;
  std::string subject_der_hex;  // empty: CN = first DNS name
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};
struct Issued {
  std::string pem;
  std::string serial_hex;
  std::chrono::system_clock::time_point not_before;  // as written, whole seconds
  std::chrono::system_clock::time_point not_after;
};
std::expected<Issued, std::string> issue(const Authority& ca, const IssueRequest& req);

// The CA chain an order's answer carries, leaf's issuer first.
std::vector<std::string> chain_pems(const Authority& ca);

}  // namespace ordersim::pki
