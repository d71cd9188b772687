#include "soap/initial.h"

#include "config/config.h"
#include "input/input.h"
#include "keys/csr.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/hostname.h"
#include "platform/resolver.h"
#include "platform/utf8.h"
#include "soap/exchange.h"

namespace soap {

std::string DefaultHostname(const std::string& ip) {
  if (auto names = platform::LookupAddr(ip); names && !names->front().empty()) {
    std::string name = names->front();
    if (name.back() != '.') name += '.';
    return name;
  }
  if (auto name = platform::HostName()) return *name;
  return "";
}

Answer InitialOrder(const std::string& ip) {
  const std::string hostname = DefaultHostname(ip);
  orderOVRequest request;
  request.Hostname = input::GetRequired("Hostname", "", hostname);
  // The approver's default follows the looked-up name, not the answer.
  request.ApproverEmail = input::GetRequired("Approver Email (admin@.., administrator@.., hostmaster@.., webmaster@..)",
                                             "^.+@.+\\..+$", "administrator@" + hostname);
  request.Config = config::Conf;

  // A request file that exists is sent as it is, whatever name it was made
  // for; only a missing one is made, with a new key.
  const std::string csrFile = keys::CsrFile(ip);
  auto csr = platform::ReadFile(csrFile);
  if (!csr && csr.error().missing()) {
    keys::Create(request.Hostname, ip);
    csr = platform::ReadFile(csrFile);
  }
  if (!csr) logger::Log("Error", "Please create a private key and CSR first.");
  request.CSR = std::string(platform::TrimSpace(*csr));
  return SoapCall("ZepOrder", "orderOV", request);
}

}  // namespace soap
