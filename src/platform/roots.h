// Trusted roots parsed only when a path of trust needs them. A bundle of
// the system's roots holds some hundred and fifty certificates, and OpenSSL
// takes over 100 us to parse each (their public keys above all): parsed
// whole, the bundle costs a run some 20 ms of processor time and a few MiB
// for every store it fills, for the one or two roots its paths end at. Here
// each certificate's subject is read at once (cheap) and the certificate
// itself parsed and added to a store the first time a path through that
// store may look it up; the store then trusts exactly what it would have
// trusted with every root added at once.
#pragma once

#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

// The certificates of a PEM text, their subjects read, the rest not parsed.
// Never changed once read: stores of any thread may share one.
struct RootList;

// Every PEM block of type CERTIFICATE without headers in `pem`; other blocks
// are passed over.
std::shared_ptr<const RootList> ReadRoots(std::string_view pem);

// The roots of the PEM file `path` (ReadLimited, `limit` bytes at most),
// kept for the process: the same file asked for again, under this name or
// another (the system's bundle has two), is neither read nor decoded again
// while it is unchanged (its device, inode, size and time of change).
std::expected<std::shared_ptr<const RootList>, FileError> ReadRootsFile(const std::string& path, size_t limit);

// The number of certificates of a list (those that later fail to parse as
// one certificate included).
size_t RootCount(const RootList& roots);

// Adds the certificates of `roots` to `store` as trusted roots, each parsed
// (and, if it is not one certificate and nothing after it, passed over)
// when ProvideRoots first needs it.
void AddRoots(X509_STORE* store, std::shared_ptr<const RootList> roots);

// Parses and adds to `store` every root of AddRoots that a path from `cert`
// through `untrusted` (may be null) can look up: those named as the subject
// or the issuer of one of these certificates, and so on up from the roots
// added. Before each verification against `store`; safe from any thread.
void ProvideRoots(X509_STORE* store, X509* cert, STACK_OF(X509)* untrusted);

}  // namespace platform
