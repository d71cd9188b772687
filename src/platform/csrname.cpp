/*
 * Parses the PEM text into a request, looks up the common name in its subject and converts it to
 * UTF-8. A subject without one is a success with an empty string, so callers must tell that from
 * an error.
 */
#include "platform/csrname.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/tls.h"

namespace platform {

// The BIO reads the caller's bytes in place, so `pem` must stay valid until the request is parsed.
std::expected<std::string, std::string> RequestCommonName(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!in) return std::unexpected(OpenSSLError("out of memory"));
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr),
                                                          &X509_REQ_free);
  if (!req) return std::unexpected(OpenSSLError("no certificate request"));
  const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return std::string();
  // Subject, entry and value belong to the request; only the UTF-8 buffer is freed separately.
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::unexpected(OpenSSLError("common name not readable"));
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

}  // namespace platform
