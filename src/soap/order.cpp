#include "soap/order.h"

#include <sys/stat.h>

#include "config/config.h"
#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/pem.h"
#include "platform/templates.h"
#include "platform/umask.h"
#include "soap/exchange.h"

namespace soap {

namespace {

// The certificates and the page are read by the web server's own user.
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kPublicUmask = 022;

std::expected<void, platform::FileError> writePublic(const std::string& path, const std::string& data) {
  platform::UmaskScope readable(kPublicUmask);
  return platform::WriteFile(path, data, kPublicFileMode);
}

// An answer whose certificate or chain does not parse (a placeholder such as
// "PENDING", a damaged text) must not replace the files the server uses.
void checkCertificates(const Fulfillment& fulfillment) {
  const std::string& cert = fulfillment.ServerCertificate.X509Cert;
  if (!cert.empty() && !platform::FirstBlockCertificates(cert))
    logger::Log("Error", "Error parsing Veltoria certificate");
  const auto& chain = fulfillment.CACertificates.CACertificate;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].CACert.empty()) continue;
    if (auto certs = platform::AllCertificates(chain[i].CACert); !certs)
      logger::Log("Error", "Error parsing Veltoria CA certificate", i + 1, "of", std::to_string(chain.size()) + ":",
                  certs.error());
  }
}

// The Info line of a failed write, and the same text as the answer's failure.
Answer writeFailed(const std::string& what, const platform::FileError& error) {
  Answer failed;
  failed.failure = logger::Message(what, error.text);
  logger::Log("Info", failed.failure);
  return failed;
}

}  // namespace

Answer GetOrder(const std::string& orderid, const std::string& ip) {
  SoapRequest request{config::Conf.UserName, config::Conf.Password, orderid, {}};
  Answer answer = SoapCall("ZepQuery", "getByOrderID", request);
  if (!answer.ok) return {};

  const Fulfillment& fulfillment = answer.response.Body.Command.Response.OrderDetail.Fulfillment;
  checkCertificates(fulfillment);
  const std::string stem = "../ssl/" + layout::Stem(ip);
  const std::string& cert = fulfillment.ServerCertificate.X509Cert;
  if (!cert.empty()) {
    if (auto w = writePublic(stem + ".pem", cert); !w) return writeFailed("Error writing pem file:", w.error());
  }
  std::string chain;
  for (const CACertificate& ca : fulfillment.CACertificates.CACertificate) chain += ca.CACert;
  if (!chain.empty()) {
    if (auto w = writePublic(stem + "-ca.pem", chain); !w) return writeFailed("Error writing CA pem file:", w.error());
  }
  // The page follows the order's meta tag; a failure is reported there and
  // does not fail the query.
  SetMetaTag(answer.response.Body.Command.Response.OrderDetail.VeltoOVSANInfo.MetaTag);
  return answer;
}

Answer QueryOrder(const std::string& orderid) {
  SoapRequest request{config::Conf.UserName, config::Conf.Password, orderid, {}};
  return SoapCall("ZepQuery", "getByOrderID", request);
}

bool SetMetaTag(const std::string& metatag) {
  const std::string text = platform::ReadFile("../lib/html/index.html").value_or("");
  platform::TemplateData indexHTML;
  indexHTML.set("MetaTag", metatag);
  auto page = platform::RenderInstalled("indexHtml", text, indexHTML);
  if (!page) {
    logger::Log("Info", "Error executing template:", page.error());
    return false;
  }
  if (auto w = writePublic("../html/index.html", *page); !w) {
    logger::Log("Info", "Error writing file:", w.error().text);
    return false;
  }
  return true;
}

}  // namespace soap
