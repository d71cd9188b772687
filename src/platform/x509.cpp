/*
 * Reads names, times and keys out of parsed certificates through OpenSSL and checks paths of
 * trust. The functions borrow the certificates they are given; what OpenSSL allocates for them is
 * held by the small deleters below or freed by hand. RootStore builds the store that VerifyPath
 * searches, and VerifyPath has that store's roots made ready before it starts. OpenSSL keeps its
 * errors in a queue per thread, so several functions clear it after an expected failure, lest a
 * later OpenSSLError report a stale reason.
 */
#include "platform/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/pem.h"
#include "platform/roots.h"
#include "platform/tls.h"

namespace platform {

namespace {

struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees the stack but not its certificates: VerifyPath fills it with pointers that the caller's
// vector owns.
struct StackFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); }
};
// Frees the stack and gives up one reference to each certificate in it, for a stack that owns its
// references.
struct StackPopFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Refuses every passphrase prompt: a run has nobody to answer it.
int noPassphrase(char*, int, int, void*) { return -1; }

// The memory BIO owns the printed text, which has no terminating zero, so it is copied by length
// before the BIO goes. A time that cannot be printed becomes "?".
std::string timeText(const ASN1_TIME* t) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "?";
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> names;
  std::unique_ptr<GENERAL_NAMES, NamesFree> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // Null when the extension is absent or cannot be decoded; both give an empty list.
  if (!alt) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(alt.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt.get(), i);
    // The extension may also hold IP or e-mail addresses, and the union member read below is valid
    // for GEN_DNS only.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<size_t>(ASN1_STRING_length(text)));
  }
  return names;
}

std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// X509_cmp_current_time is negative for a time at or before now and positive for a later one, so a
// certificate in force gives a negative start and a positive end.
std::expected<void, std::string> ValidNow(X509* cert) {
  const ASN1_TIME* from = X509_get0_notBefore(cert);
  const ASN1_TIME* until = X509_get0_notAfter(cert);
  // 0 is an unreadable time: no better than one outside the period.
  if (X509_cmp_current_time(from) < 0 && X509_cmp_current_time(until) > 0) return {};
  return std::unexpected(PeriodText(cert));
}

std::expected<bool, std::string> KeyMatches(X509* cert, std::string_view keyPem) {
  // The BIO reads `keyPem` in place without copying it, so the text must stay alive until the key
  // is parsed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) return std::unexpected(OpenSSLError("no private key"));
  const bool same = X509_check_private_key(cert, key.get()) == 1;
  // A key that does not match leaves an error in the queue although it is an ordinary answer here.
  ERR_clear_error();
  return same;
}

bool StartsBefore(X509* a, X509* b) {
  int days = 0, seconds = 0;
  // The difference from a's start to b's: positive when b's is later.
  if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(a), X509_get0_notBefore(b)) != 1) return false;
  // OpenSSL gives both parts the same sign: 36 hours later is 1 day and 43200 seconds, 36 hours
  // earlier is -1 and -43200. Equal starts give 0 and 0, hence false.
  return days > 0 || seconds > 0;
}

bool SameIssuer(X509* a, X509* b) { return X509_NAME_cmp(X509_get_issuer_name(a), X509_get_issuer_name(b)) == 0; }

std::string PeriodText(X509* cert) {
  return "valid from " + timeText(X509_get0_notBefore(cert)) + " until " + timeText(X509_get0_notAfter(cert));
}

bool SameKey(X509* a, X509* b) {
  const EVP_PKEY* ka = X509_get0_pubkey(a);
  const EVP_PKEY* kb = X509_get0_pubkey(b);
  // EVP_PKEY_eq also returns negative values, for keys of different types or an unsupported
  // comparison, so only 1 counts as equal. A key that cannot be decoded is null and matches
  // nothing.
  const bool same = ka && kb && EVP_PKEY_eq(ka, kb) == 1;
  ERR_clear_error();
  return same;
}

X509StorePtr RootStore(std::string_view pem, bool system) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  // Without the system's roots (none installed) the store holds the rest.
  if (system && X509_STORE_set_default_paths(store.get()) != 1) ERR_clear_error();
  // Parsed when a path needs them (VerifyPath).
  AddRoots(store.get(), ReadRoots(pem));
  return store;
}

namespace {

// Lets a certificate out of its period pass at depth 0 only.
int passLeafPeriod(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL calls this with `ok` 0 for a problem it found, and a nonzero return lets the
  // verification go on. Depth 0 is the certificate itself, so an expired intermediate at depth 1
  // still fails.
  if (ok) return 1;
  const int error = X509_STORE_CTX_get_error(ctx);
  return X509_STORE_CTX_get_error_depth(ctx) == 0 &&
         (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID);
}

}  // namespace

std::expected<std::vector<X509Ptr>, std::string> VerifyPath(X509* cert, const std::vector<X509Ptr>& intermediates,
                                                            X509_STORE* roots, bool partialChain, bool leafPeriod) {
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (const auto& c : intermediates) sk_X509_push(untrusted.get(), c.get());
  // Without roots nothing can verify; an empty store says so.
  X509StorePtr empty;
  if (!roots) {
    empty.reset(X509_STORE_new());
    roots = empty.get();
  }
  // Has to come before the verification: roots taken from PEM text are still unparsed in the
  // store, and the path search would not find them.
  ProvideRoots(roots, cert, untrusted.get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!untrusted || !ctx || X509_STORE_CTX_init(ctx.get(), roots, cert, untrusted.get()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1)
    return std::unexpected("certificate verification could not start: " + OpenSSLError("out of memory"));
  if (partialChain) X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // A callback rather than X509_V_FLAG_NO_CHECK_TIME, which would drop the period check for the
  // issuers as well.
  if (!leafPeriod) X509_STORE_CTX_set_verify_cb(ctx.get(), passLeafPeriod);
  if (X509_verify_cert(ctx.get()) == 1) {
    std::vector<X509Ptr> path;
    std::unique_ptr<STACK_OF(X509), StackPopFree> chain(X509_STORE_CTX_get1_chain(ctx.get()));
    for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
      X509* c = sk_X509_value(chain.get(), i);
      // The stack's own references go when `chain` is destroyed, so each X509Ptr in `path` needs
      // one of its own.
      X509_up_ref(c);
      path.emplace_back(c);
    }
    return path;
  }
  const int code = X509_STORE_CTX_get_error(ctx.get());
  const int depth = X509_STORE_CTX_get_error_depth(ctx.get());
  std::string text = X509_verify_cert_error_string(code);
  // An expired issuer directly above the certificate reads "certificate has expired (depth 1)".
  if (depth > 0) text += " (depth " + std::to_string(depth) + ")";
  ERR_clear_error();
  return std::unexpected(text);
}

}  // namespace platform
