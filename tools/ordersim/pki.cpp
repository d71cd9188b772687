/*
 * Runs a small certificate authority on OpenSSL: a root, an intermediate signed by it, and a
 * server certificate for the local host. load_or_create reads these from a directory or makes and
 * stores them. After that, issue signs certificates with the intermediate's key, and chain_pems
 * gives the certificates a client needs to check them. Keys and certificates travel between
 * callers as PEM text and are parsed again where they are used. Failures come back as strings
 * built from OpenSSL's error queue.
 */
#include "pki.h"

#include "util.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace ordersim::pki {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest error in OpenSSL's queue and then empties it, so that a later failure does
// not show a stale reason.
std::string ssl_error(const std::string& what) {
  std::string text = what;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The BIO reads straight from the string without copying it, so text must outlive the returned
// Bio.
Bio mem_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::expected<Key, std::string> new_ec_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(ssl_error("EC key generation failed"));
  return key;
}

// Two lowercase digits per byte, high half first: the byte 0x3c becomes "3c".
std::string to_hex(const unsigned char* data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// The reverse of to_hex, and meant for its output: a single digit left over at the end is ignored,
// and std::stoi throws on a pair that does not start with a hex digit.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Builds the extension from OpenSSL's configuration syntax. Values such as "hash" and
// "keyid:always" are computed from the certificates in the context, so the public key must already
// be set on cert.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // The certificate stores its own copy, so ext is freed whether or not adding it worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Certificate times have whole seconds, so any fraction of t is lost. Callers that need the exact
// stored value read it back with read_time.
void set_time(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t));
}

std::chrono::system_clock::time_point read_time(const ASN1_TIME* field) {
  std::tm tm{};
  ASN1_TIME_to_tm(field, &tm);
  // The broken-down time is in UTC, hence timegm; mktime would shift it by the machine's time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The part every certificate shares: version, serial, names, validity, key.
std::expected<Cert, std::string> new_cert(X509_NAME* subject, X509* issuer, EVP_PKEY* pub,
                                          std::chrono::system_clock::time_point from,
                                          std::chrono::system_clock::time_point until) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which is needed for extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A set top bit would make the DER integer negative unless a zero byte is put in front. Together
  // the two masks keep the first byte between 0x10 and 0x7f: 0x83 becomes 0x03 and then 0x13. The
  // serial therefore has 16 bytes and 32 hex digits.
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x10;  // no leading zero byte
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The name is copied, so the caller still owns subject and frees it. Without an issuer the
  // certificate names itself as issuer, which is how the root is made.
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  set_time(X509_getm_notBefore(cert.get()), from);
  set_time(X509_getm_notAfter(cert.get()), until);
  if (X509_set_pubkey(cert.get(), pub) != 1) return std::unexpected(ssl_error("public key not usable"));
  return cert;
}

// Must come last, after the extensions have been added: the signature covers the whole content,
// and a later change would invalidate it.
std::expected<void, std::string> sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return std::unexpected(ssl_error("signing failed"));
  return {};
}

// The caller owns the result and frees it with X509_NAME_free.
X509_NAME* make_name(const std::string& cn) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvane Simulation"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return name;
}

// Null issuer and issuer_key make a self-signed root; with both given, the result is an
// intermediate signed by that issuer.
std::expected<Cert, std::string> make_ca(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  const auto now = std::chrono::system_clock::now();
  X509_NAME* name = make_name(cn);
  auto cert = new_cert(name, issuer, key, now - std::chrono::hours(24), now + std::chrono::hours(24 * 365 * 20));
  X509_NAME_free(name);
  if (!cert) return cert;
  X509* self = cert->get();
  // pathlen:0 lets the intermediate sign server certificates but no further authority below it.
  add_ext(self, issuer ? issuer : self, NID_basic_constraints, issuer ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE");
  add_ext(self, issuer ? issuer : self, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier goes in before the authority key identifier, because for the root
  // the issuer is the certificate itself and the second is taken from the first.
  add_ext(self, issuer ? issuer : self, NID_subject_key_identifier, "hash");
  add_ext(self, issuer ? issuer : self, NID_authority_key_identifier, "keyid:always");
  if (auto ok = sign(self, issuer_key ? issuer_key : key); !ok) return std::unexpected(ok.error());
  return cert;
}

// Goes through issue like any order's certificate, so the authority's intermediate and its key
// must be in place already. No subject is given, so the common name becomes "localhost".
std::expected<Cert, std::string> make_server(const Authority& ca, EVP_PKEY* key) {
  IssueRequest req;
  req.public_key_pem = public_key_pem(key);
  req.dns_names = {"localhost"};
  // Clients that connect by address compare it with IP entries and not with DNS names, so the
  // loopback address is listed separately.
  req.ip_addresses = {"127.0.0.1"};
  req.not_before = std::chrono::system_clock::now() - std::chrono::hours(24);
  req.not_after = req.not_before + std::chrono::hours(24 * 365 * 10);
  auto issued = issue(ca, req);
  if (!issued) return std::unexpected(issued.error());
  return read_cert(issued->pem);
}

bool write_pem(const std::filesystem::path& path, const std::string& pem, bool secret) {
  // Private keys are readable by their owner only; certificates may be read by everyone.
  return write_file_atomic(path, pem, std::filesystem::perms(secret ? 0600 : 0644));
}

std::expected<Authority, std::string> load(const std::filesystem::path& dir) {
  Authority ca;
  // A missing file is read as an empty string, which fails to parse, so missing and damaged files
  // end in the same error.
  auto key = [&](const char* f) { return read_key(read_file(dir / f).value_or("")); };
  auto cert = [&](const char* f) { return read_cert(read_file(dir / f).value_or("")); };
  auto rk = key("root.key"), ik = key("intermediate.key"), sk = key("server.key");
  auto rc = cert("ca.pem"), ic = cert("intermediate.pem"), sc = cert("server.pem");
  if (!rk || !ik || !sk || !rc || !ic || !sc) return std::unexpected("incomplete CA files in " + dir.string());
  ca.root_key = std::move(*rk);
  ca.inter_key = std::move(*ik);
  ca.server_key = std::move(*sk);
  ca.root = std::move(*rc);
  ca.inter = std::move(*ic);
  ca.server = std::move(*sc);
  ca.ca_file = std::filesystem::absolute(dir / "ca.pem");
  return ca;
}

// Works in order of dependence: the keys, the root, the intermediate signed by the root, then the
// server certificate signed by the intermediate.
std::expected<Authority, std::string> create(const std::filesystem::path& dir) {
  Authority ca;
  auto rk = new_ec_key(), ik = new_ec_key(), sk = new_ec_key();
  if (!rk || !ik || !sk) return std::unexpected("key generation failed");
  ca.root_key = std::move(*rk);
  ca.inter_key = std::move(*ik);
  ca.server_key = std::move(*sk);
  auto root = make_ca("Corvane Simulation Root CA", ca.root_key.get(), nullptr, nullptr);
  if (!root) return std::unexpected(root.error());
  ca.root = std::move(*root);
  auto inter = make_ca("Corvane Simulation OV CA", ca.inter_key.get(), ca.root.get(), ca.root_key.get());
  if (!inter) return std::unexpected(inter.error());
  ca.inter = std::move(*inter);
  auto server = make_server(ca, ca.server_key.get());
  if (!server) return std::unexpected(server.error());
  ca.server = std::move(*server);
  // ca.pem is written last because load_or_create takes its presence as the sign of a complete
  // set. The chain stops at the first failed write, so an interrupted run leaves no ca.pem and the
  // next start creates everything anew.
  const bool ok = write_pem(dir / "root.key", private_key_pem(ca.root_key.get()), true) &&
                  write_pem(dir / "intermediate.key", private_key_pem(ca.inter_key.get()), true) &&
                  write_pem(dir / "server.key", private_key_pem(ca.server_key.get()), true) &&
                  write_pem(dir / "intermediate.pem", cert_pem(ca.inter.get()), false) &&
                  write_pem(dir / "server.pem", cert_pem(ca.server.get()), false) &&
                  write_pem(dir / "ca.pem", cert_pem(ca.root.get()), false);
  if (!ok) return std::unexpected("cannot write CA files to " + dir.string());
  ca.ca_file = std::filesystem::absolute(dir / "ca.pem");
  return ca;
}

}  // namespace

std::expected<Authority, std::string> load_or_create(const std::filesystem::path& dir) {
  // If ca.pem exists but another file is missing or unreadable, the error is returned and no new
  // authority is made, so the existing root is not replaced.
  if (std::filesystem::exists(dir / "ca.pem")) return load(dir);
  return create(dir);
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no password are given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string public_key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  return bio_text(bio.get());
}

std::expected<Key, std::string> read_key(const std::string& pem) {
  // Accepts private and public keys. The text also matches older headers such as "RSA PRIVATE
  // KEY"; anything without it is tried as a public key.
  if (pem.find("PRIVATE KEY") != std::string::npos) {
    auto bio = mem_bio(pem);
    if (Key k{PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)}) return k;
  } else {
    auto bio = mem_bio(pem);
    if (Key k{PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)}) return k;
  }
  return std::unexpected(ssl_error("not a PEM key"));
}

std::expected<Cert, std::string> read_cert(const std::string& pem) {
  auto bio = mem_bio(pem);
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(ssl_error("not a PEM certificate"));
  return cert;
}

std::expected<Key, std::string> new_rsa_key() {
  Key key(EVP_RSA_gen(2048));
  if (!key) return std::unexpected(ssl_error("RSA key generation failed"));
  return key;
}

std::expected<CsrInfo, std::string> read_csr(const std::string& pem) {
  auto bio = mem_bio(pem);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr),
                                                           &X509_REQ_free);
  if (!req) return std::unexpected(ssl_error("CSR is not a PEM certificate request"));
  // Borrowed from the request, which still owns it, so it is not freed here.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (!pub) return std::unexpected(ssl_error("CSR has no usable public key"));
  // The request is signed with its own key, which shows that the sender holds the private half.
  if (X509_REQ_verify(req.get(), pub) != 1) return std::unexpected(ssl_error("CSR signature does not verify"));
  CsrInfo info;
  info.public_key_pem = public_key_pem(pub);
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself, hence the OPENSSL_free below. The
  // subject is kept as DER in hex so that issue can put it into the certificate unchanged.
  const int len = i2d_X509_NAME(X509_REQ_get_subject_name(req.get()), &der);
  if (len > 0) info.subject_der_hex = to_hex(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return info;
}

std::expected<Issued, std::string> issue(const Authority& ca, const IssueRequest& req) {
  // The first name may serve as the common name, and the list of alternative names below relies on
  // there being at least one DNS entry.
  if (req.dns_names.empty()) return std::unexpected("a certificate needs at least one name");
  auto pub = read_key(req.public_key_pem);
  if (!pub) return std::unexpected(pub.error());
  X509_NAME* subject = nullptr;
  if (!req.subject_der_hex.empty()) {
    const std::string der = from_hex(req.subject_der_hex);
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    subject = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  }
  // Covers an absent subject, one that does not parse, and one that parses but has no entries, as
  // a CSR with an empty subject gives. X509_NAME_free accepts null.
  if (!subject || X509_NAME_entry_count(subject) == 0) {
    X509_NAME_free(subject);
    subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(req.dns_names.front().c_str()), -1, -1, 0);
  }
  auto cert = new_cert(subject, ca.inter.get(), pub->get(), req.not_before, req.not_after);
  X509_NAME_free(subject);
  if (!cert) return std::unexpected(cert.error());
  std::string san;
  for (const auto& name : req.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : req.ip_addresses) san += ",IP:" + ip;
  X509* c = cert->get();
  if (!add_ext(c, ca.inter.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(c, ca.inter.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_ext(c, ca.inter.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(c, ca.inter.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(c, ca.inter.get(), NID_authority_key_identifier, "keyid:always") ||
      !add_ext(c, ca.inter.get(), NID_subject_alt_name, san.c_str()))
    return std::unexpected(ssl_error("bad certificate extension (names: " + san + ")"));
  if (auto ok = sign(c, ca.inter_key.get()); !ok) return std::unexpected(ok.error());
  Issued out;
  out.pem = cert_pem(c);
  // The conversion allocates both the number and the hex text, so each is freed once the text has
  // been copied.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(c), nullptr);
  char* hex = BN_bn2hex(bn);
  out.serial_hex = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  // Read back from the certificate, so callers store the whole seconds it really holds.
  out.not_before = read_time(X509_get0_notBefore(c));
  out.not_after = read_time(X509_get0_notAfter(c));
  return out;
}

std::vector<std::string> chain_pems(const Authority& ca) {
  // Ordered from the issuing certificate up to the root; write_certificate labels the entries by
  // position.
  return {cert_pem(ca.inter.get()), cert_pem(ca.root.get())};
}

}  // namespace ordersim::pki
