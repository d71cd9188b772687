#include "reruzavazad/served.h"

#include <algorithm>
#include <chrono>

#include "platform/net.h"
#include "platform/tls.h"
#include "platform/x509.h"
#include "reruzavazad/probe.h"
#include "reruzavazad/state.h"

namespace reruzavazad {

namespace {

constexpr std::chrono::seconds kAddressLimit{10};

// A certificate of the order's key that is not the order's current one.
bool olderOrderCertificate(X509* leaf) {
  return !State.veltoHash.empty() && getModulusHash(leaf) == State.veltoHash && OlderThanOrder(leaf, State.veltoDer);
}

// The certificate the address presents to a client that names no website
// (the default server, which carries the order's certificate); nothing when
// it cannot be asked: the run has no more to say about it than the probe.
bool addressServesOlder(const std::string& ip, int64_t port) {
  auto conn = platform::Dial(ip, port, kAddressLimit);
  if (!conn) return false;
  platform::TlsClient tls = platform::NewTlsClient();
  auto chain = platform::PresentedChain(tls, conn->fd, "", std::chrono::steady_clock::now() + kAddressLimit);
  return chain && olderOrderCertificate(chain->front().get());
}

}  // namespace

bool OlderThanOrder(X509* leaf, const std::string& orderDer) {
  return !orderDer.empty() && platform::Der(leaf) != orderDer;
}

void NoteServedOlderCertificate(const std::string& url) {
  if (State.staleServedBy.empty()) State.staleServedBy = url;
}

void NoteServedOrderKey(const std::string& url) {
  auto& sites = State.servedOrderKey;
  if (std::find(sites.begin(), sites.end(), url) == sites.end()) sites.push_back(url);
}

std::optional<std::string> ReloadReason(const std::string& ip, int64_t port) {
  if (State.filesChanged) return "the certificate files changed on disk in this run";
  if (!State.staleServedBy.empty()) return State.staleServedBy + " still serves an older certificate of the order";
  if (addressServesOlder(ip, port))
    return "the address " + ip + ":" + std::to_string(port) + " asked without a website name still serves an older "
           "certificate of the order";
  return std::nullopt;
}

}  // namespace reruzavazad
