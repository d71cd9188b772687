#include "platform/roots.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/pem.h"

namespace platform {

namespace {

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

}  // namespace

struct RootList {
  // One certificate: its DER bytes, and its subject and the subject's hash
  // where the bytes have a certificate's shape (else null and 0).
  struct Root {
    std::string der;
    NamePtr subject;
    unsigned long hash = 0;
  };
  std::vector<Root> roots;
};

namespace {

// The roots of a store that are not parsed yet, by the hash of their
// subject, and the lists they belong to. Owned by the store (its ex_data),
// freed with it.
struct Lazy {
  std::mutex mutex;
  std::unordered_multimap<unsigned long, const RootList::Root*> pending;
  std::vector<std::shared_ptr<const RootList>> lists;
};

void freeLazy(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Lazy*>(data); }

int lazyIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, freeLazy);
  return index;
}

Lazy* lazyOf(X509_STORE* store, bool make) {
  const int index = lazyIndex();
  if (index < 0 || !store) return nullptr;
  auto* lazy = static_cast<Lazy*>(X509_STORE_get_ex_data(store, index));
  if (lazy || !make) return lazy;
  lazy = new Lazy;
  if (X509_STORE_set_ex_data(store, index, lazy) != 1) {
    delete lazy;
    return nullptr;
  }
  return lazy;
}

unsigned long hashOf(const X509_NAME* name) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  return ok ? hash : 0;
}

// The subject of a certificate's DER bytes without parsing the rest:
// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
// serialNumber, signature, issuer, validity, subject, ... } ... }. Null when
// the bytes do not have that shape.
NamePtr subjectOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  long length = 0;
  int tag = 0, cls = 0;
  auto next = [&](bool enter) {
    const unsigned char* at = p;
    const int rc = ASN1_get_object(&at, &length, &tag, &cls, end - p);
    if ((rc & 0x80) || length > end - at) return false;
    p = enter ? at : at + length;
    return true;
  };
  if (!next(true) || tag != V_ASN1_SEQUENCE || !next(true) || tag != V_ASN1_SEQUENCE) return nullptr;
  // The version is context-specific [0]; then serial, signature, issuer and validity.
  const unsigned char* start = p;
  if (!next(false)) return nullptr;
  if (cls != V_ASN1_CONTEXT_SPECIFIC) p = start;
  for (int field = 0; field < 4; ++field)
    if (!next(false)) return nullptr;
  const unsigned char* subject = p;
  if (!next(false) || tag != V_ASN1_SEQUENCE) return nullptr;
  return NamePtr(d2i_X509_NAME(nullptr, &subject, p - subject));
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Parses `der` as one certificate and adds it to `store`; its issuer's
// name, to be looked up in turn, or null when it does not parse.
const X509_NAME* addParsed(X509_STORE* store, const std::string& der, std::vector<NamePtr>& keep) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // One certificate and nothing after it.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  X509_STORE_add_cert(store, cert.get());  // takes its own reference
  keep.emplace_back(X509_NAME_dup(X509_get_issuer_name(cert.get())));
  return keep.back().get();
}

}  // namespace

std::shared_ptr<const RootList> ReadRoots(std::string_view pem) {
  auto list = std::make_shared<RootList>();
  for (auto& block : PemBlocks(pem)) {
    if (block.type != "CERTIFICATE" || block.headers) continue;
    RootList::Root root{std::move(block.bytes), nullptr, 0};
    root.subject = subjectOf(root.der);
    if (root.subject) root.hash = hashOf(root.subject.get());
    list->roots.push_back(std::move(root));
  }
  ERR_clear_error();
  return list;
}

namespace {

// A file as it stands: its device, inode, size and time of change.
using Identity = std::tuple<dev_t, ino_t, off_t, time_t, long>;

std::optional<Identity> identityOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

std::expected<std::shared_ptr<const RootList>, FileError> ReadRootsFile(const std::string& path, size_t limit) {
  // Never destroyed: the HTTPS client's loader thread may still read the
  // bundle while the process ends.
  static std::mutex& mutex = *new std::mutex;
  static auto& read = *new std::map<Identity, std::shared_ptr<const RootList>>;
  // A file decoded before and unchanged since is not read again: the
  // bundle is some hundred KiB, read by every HTTPS client and probe.
  if (const auto before = identityOf(path); before && std::get<2>(*before) <= static_cast<off_t>(limit)) {
    std::lock_guard lock(mutex);
    if (auto known = read.find(*before); known != read.end()) return known->second;
  }
  auto text = ReadLimited(path, limit);
  if (!text) return std::unexpected(text.error());
  const auto id = identityOf(path);
  if (!id) return ReadRoots(*text);
  // Read before the file was looked at: what it held then may differ, and
  // is decoded for this call alone.
  if (static_cast<off_t>(text->size()) != std::get<2>(*id)) return ReadRoots(*text);
  std::lock_guard lock(mutex);
  auto& roots = read[*id];
  if (!roots) roots = ReadRoots(*text);
  return roots;
}

size_t RootCount(const RootList& roots) { return roots.roots.size(); }

void AddRoots(X509_STORE* store, std::shared_ptr<const RootList> roots) {
  Lazy* lazy = lazyOf(store, true);
  std::vector<NamePtr> unused;
  std::unique_lock<std::mutex> lock;
  if (lazy) lock = std::unique_lock(lazy->mutex);
  for (const auto& root : roots->roots) {
    // Bytes of no recognisable shape are judged by OpenSSL at once.
    if (!lazy || !root.subject)
      addParsed(store, root.der, unused);
    else
      lazy->pending.emplace(root.hash, &root);
  }
  if (lazy) lazy->lists.push_back(std::move(roots));
  ERR_clear_error();
}

void ProvideRoots(X509_STORE* store, X509* cert, STACK_OF(X509)* untrusted) {
  Lazy* lazy = lazyOf(store, false);
  if (!lazy || !cert) return;
  // OpenSSL looks roots up by name only: by the subject of a certificate
  // (is it trusted itself?) and by its issuer (who signed it?).
  // Hashed before the lock: the workers of a run verify side by side.
  std::vector<std::pair<unsigned long, const X509_NAME*>> names;
  auto want = [&](const X509_NAME* name) { names.emplace_back(hashOf(name), name); };
  want(X509_get_subject_name(cert));
  want(X509_get_issuer_name(cert));
  for (int i = 0; untrusted && i < sk_X509_num(untrusted); ++i) {
    want(X509_get_subject_name(sk_X509_value(untrusted, i)));
    want(X509_get_issuer_name(sk_X509_value(untrusted, i)));
  }
  std::vector<NamePtr> issuers;
  std::lock_guard lock(lazy->mutex);
  while (!names.empty() && !lazy->pending.empty()) {
    const auto [hash, name] = names.back();
    names.pop_back();
    auto [from, to] = lazy->pending.equal_range(hash);
    while (from != to) {
      if (X509_NAME_cmp(from->second->subject.get(), name) != 0) {
        ++from;
        continue;
      }
      if (const X509_NAME* issuer = addParsed(store, from->second->der, issuers)) want(issuer);
      from = lazy->pending.erase(from);
    }
  }
  ERR_clear_error();
}

}  // namespace platform
