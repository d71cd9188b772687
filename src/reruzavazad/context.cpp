/*
 * Builds the order snapshot from one answer, deriving key hash, DNS names and DER from the
 * certificate text inside it. An answer without a certificate leaves those three empty.
 */
#include "reruzavazad/context.h"

#include "logger/logger.h"
#include "platform/x509.h"
#include "reruzavazad/probe.h"
#include "reruzavazad/reconcile.h"

namespace reruzavazad {

OrderSnapshot Snapshot(bool known, soap::SoapXml answer) {
  OrderSnapshot out;
  out.known = known;
  // Moved in first, because Certificate() reads from `out.answer`.
  out.answer = std::move(answer);
  const std::string& pem = out.Certificate();
  if (pem.empty()) return out;
  auto cert = OrderCertificate(pem);
  if (!cert) logger::Fail("Error parsing Veltoria certificate");
  out.keyHash = getModulusHash(cert->get());
  out.names = platform::DnsNames(cert->get());
  out.der = platform::Der(cert->get());
  return out;
}

}  // namespace reruzavazad
