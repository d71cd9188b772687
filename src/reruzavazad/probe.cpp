#include "reruzavazad/probe.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "logger/logger.h"
#include "platform/digest.h"
#include "platform/net.h"
#include "platform/resolver.h"
#include "platform/tls.h"
#include "platform/x509.h"
#include "reruzavazad/names.h"
#include "reruzavazad/served.h"
#include "reruzavazad/context.h"

namespace reruzavazad {

namespace {

using Clock = std::chrono::steady_clock;

// Connecting and the handshake each get this long: a website that does not
// answer must not hold the run.
constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kHandshakeLimit{10};
constexpr size_t kErrorBytes = 70;

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

[[noreturn]] void unknownKey() { logger::Stop(2, "Unknown public key algorithm"); }

// Upper-case hex of an unsigned big-endian number, no leading zero digits
// ("%X" of the number).
std::string numberHex(const unsigned char* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0f];
  }
  size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

// A number of the key as the provider gives it, in numberHex form.
std::optional<std::string> keyParamHex(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return std::nullopt;
  Bn owned(value);
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(owned.get())));
  BN_bn2bin(owned.get(), bytes.data());
  return numberHex(bytes.data(), bytes.size());
}

// The two forms of the key text the hash is taken of.
std::string rsaText(const std::string& modulus) { return "Modulus=" + modulus + "\n"; }
std::string ecText(const std::string& x, const std::string& y) { return "X=" + x + "Y=" + y + "\n"; }

// The key text read straight from the key as the certificate stores it: an
// uncompressed EC point (04 || X || Y) or an RSA public key (a sequence that
// starts with the modulus, a non-negative integer). Asking the provider for
// the same numbers costs some 20 microseconds a key. Nothing for any other
// form, which the provider then reads.
std::optional<std::string> storedKeyText(X509* cert, int type) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (!bits) return std::nullopt;
  const unsigned char* p = ASN1_STRING_get0_data(bits);
  const long length = ASN1_STRING_length(bits);
  if (type == EVP_PKEY_EC) {
    if (length < 3 || length % 2 == 0 || p[0] != 0x04) return std::nullopt;
    const size_t half = static_cast<size_t>(length - 1) / 2;
    return ecText(numberHex(p + 1, half), numberHex(p + 1 + half, half));
  }
  long inner = 0;
  int tag = 0, cls = 0;
  const unsigned char* at = p;
  if ((ASN1_get_object(&at, &inner, &tag, &cls, length) & 0x80) || tag != V_ASN1_SEQUENCE ||
      cls != V_ASN1_UNIVERSAL)
    return std::nullopt;
  const long left = length - (at - p);
  if ((ASN1_get_object(&at, &inner, &tag, &cls, left) & 0x80) || tag != V_ASN1_INTEGER ||
      cls != V_ASN1_UNIVERSAL || inner < 1 || (at[0] & 0x80))
    return std::nullopt;
  return rsaText(numberHex(at, static_cast<size_t>(inner)));
}

// The key text the hash is taken of; nothing for a key that is neither RSA
// nor ECDSA.
std::optional<std::string> keyText(X509* cert) {
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  if (!key) return std::nullopt;
  const int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (auto stored = storedKeyText(cert, type)) return stored;
  if (type == EVP_PKEY_RSA) {
    auto n = keyParamHex(key, OSSL_PKEY_PARAM_RSA_N);
    if (!n) return std::nullopt;
    return rsaText(*n);
  }
  auto x = keyParamHex(key, OSSL_PKEY_PARAM_EC_PUB_X);
  auto y = x ? keyParamHex(key, OSSL_PKEY_PARAM_EC_PUB_Y) : std::nullopt;
  if (!y) return std::nullopt;
  return ecText(*x, *y);
}

std::optional<std::string> keyHash(X509* cert) {
  auto text = keyText(cert);
  if (!text) return std::nullopt;
  return platform::Sha1Hex(*text);
}

// Path validation of the leaf against the installation's roots alone, with
// everything the website presented as intermediates. The store is shared by
// the probes in flight: OpenSSL locks it for its lookups.
std::expected<void, std::string> verify(const std::vector<platform::X509Ptr>& chain, X509_STORE* roots) {
  // Every certificate of the root store is an anchor, self-signed or not: a
  // private intermediate or a pinned certificate ends the path as well.
  auto path = platform::VerifyPath(chain.front().get(), chain, roots, true);
  if (!path) return std::unexpected(path.error());
  return {};
}

// Asks the DNS ahead for what checkFqdn will ask of each name: the name
// itself, or for a wildcard the name below it. The answers wait among the
// shared ones.
void lookAhead(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    bool wildcard = name.starts_with("*.");
    (void)platform::LookupHost((wildcard ? name.substr(2) : name) + ".");
  }
}

// A website answered with the order's certificate has no certificate of its
// own there: the server's default one answers for it. When that one does not
// list the website's name either, its visitors get a certificate error.
bool listsName(X509* leaf, const std::string& url) {
  return X509_check_host(leaf, url.data(), url.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

}  // namespace

std::string Shorten(const std::string& text) {
  if (text.size() <= kErrorBytes) return text;
  return text.substr(0, kErrorBytes) + "...";
}

std::string getModulusHash(X509* cert) {
  auto hash = keyHash(cert);
  if (!hash) unknownKey();
  return *hash;
}

Handshake HandshakeWith(const platform::TlsClient& tls, const std::string& url, int64_t port) {
  Handshake out;
  auto conn = platform::Dial(url, port, kConnectLimit);
  if (!conn) {
    out.dialError = conn.error();
    return out;
  }
  out.chain = platform::PresentedChain(tls, conn->fd, url, Clock::now() + kHandshakeLimit);
  return out;
}

Presented Examine(const ProbeSetup& setup, const std::string& url, Handshake done) {
  Presented out;
  out.dialError = std::move(done.dialError);
  if (out.dialError) return out;
  auto& chain = done.chain;
  if (!chain) {
    out.handshake = std::unexpected(chain.error());
    return out;
  }
  X509* leaf = chain->front().get();
  out.keyHash = keyHash(leaf);
  if (!out.keyHash) return out;
  if (*out.keyHash == setup.orderKeyHash) {
    out.orderKey = true;
    out.olderThanOrder = OlderThanOrder(leaf, setup.orderDer);
    out.listsName = listsName(leaf, url);
    return out;
  }
  out.verified = verify(*chain, setup.roots);
  if (out.verified) {
    out.names = platform::DnsNames(leaf);
    if (setup.lookAhead) lookAhead(out.names);
  }
  return out;
}

void Judge(RunContext& ctx, const std::string& url, Presented presented) {
  if (const auto& failed = presented.dialError) {
    if (failed->undecidedLookup) NoteLookupFailure(ctx, failed->text, false);
    logger::Log(logger::Warning, "- ", url, "Error retrieving certificate", failed->text);
    return;
  }
  if (!presented.handshake) {
    logger::Log(logger::Warning, "-", url, "Error:", Shorten(presented.handshake.error()));
    return;
  }
  if (!presented.keyHash) unknownKey();
  if (presented.orderKey) {
    if (presented.olderThanOrder) NoteServedOlderCertificate(ctx, url);
    NoteServedOrderKey(ctx, url);
    logger::Log(logger::Info, "-", url, "Skipping Veltoria certificate");
    // Its own certificate, whose names the order follows, is not served:
    // said in every run, not only once the order has lost its name.
    if (!presented.listsName)
      logger::Log(logger::Warning, "-", url,
                  "The server's default certificate answers for this website and does not list its name: "
                  "visitors get a certificate error");
    else
      logger::Log(logger::Warning, "-", url,
                  "The order's certificate answers for this website: its own certificate is not served");
    return;
  }
  if (!presented.verified) {
    logger::Log(logger::Warning, "-", url, "Error:", Shorten(presented.verified.error()));
    return;
  }
  for (const auto& name : presented.names) checkFqdn(ctx, url, name);
}

}  // namespace reruzavazad
