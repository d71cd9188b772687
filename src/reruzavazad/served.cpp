#include "reruzavazad/served.h"

#include <algorithm>
#include <chrono>

#include "platform/net.h"
#include "platform/tls.h"
#include "platform/x509.h"
#include "reruzavazad/probe.h"
#include "reruzavazad/context.h"

namespace reruzavazad {

namespace {

constexpr std::chrono::seconds kAddressLimit{10};

// A certificate of the order's key that is not the order's current one.
bool olderOrderCertificate(const OrderSnapshot& order, X509* leaf) {
  return !order.keyHash.empty() && getModulusHash(leaf) == order.keyHash && OlderThanOrder(leaf, order.der);
}

// The certificate the address presents to a client that names no website
// (the default server, which carries the order's certificate); nothing when
// it cannot be asked: the run has no more to say about it than the probe.
bool addressServesOlder(const OrderSnapshot& order, const std::string& ip, int64_t port) {
  auto conn = platform::Dial(ip, port, kAddressLimit);
  if (!conn) return false;
  platform::TlsClient tls = platform::NewTlsClient();
  auto chain = platform::PresentedChain(tls, conn->fd, "", std::chrono::steady_clock::now() + kAddressLimit);
  return chain && olderOrderCertificate(order, chain->front().get());
}

}  // namespace

bool OlderThanOrder(X509* leaf, const std::string& orderDer) {
  return !orderDer.empty() && platform::Der(leaf) != orderDer;
}

void NoteServedOlderCertificate(RunContext& ctx, const std::string& url) {
  std::string& first = ctx.decisions.staleServedBy;
  if (first.empty()) first = url;
}

void NoteServedOrderKey(RunContext& ctx, const std::string& url) {
  auto& sites = ctx.decisions.servedOrderKey;
  if (std::find(sites.begin(), sites.end(), url) == sites.end()) sites.push_back(url);
}

std::optional<std::string> ReloadReason(const RunContext& ctx, const std::string& ip, int64_t port) {
  if (ctx.outcome.filesChanged) return "the certificate files changed on disk in this run";
  const std::string& stale = ctx.decisions.staleServedBy;
  if (!stale.empty()) return stale + " still serves an older certificate of the order";
  if (addressServesOlder(ctx.order, ip, port))
    return "the address " + ip + ":" + std::to_string(port) + " asked without a website name still serves an older "
           "certificate of the order";
  return std::nullopt;
}

}  // namespace reruzavazad
