#include "soap/order.h"

#include <sys/stat.h>

#include "config/config.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/templates.h"
#include "soap/exchange.h"

namespace soap {

namespace {

constexpr mode_t PublicFileMode = 0644;

}  // namespace

std::string Stem(const std::string& ip) {
  std::string stem = ip;
  for (char& c : stem)
    if (c == '.') c = '-';
  return stem;
}

Answer GetOrder(const std::string& orderid, const std::string& ip) {
  SoapRequest request{config::Conf.UserName, config::Conf.Password, orderid, {}};
  Answer answer = SoapCall("ZepQuery", "getByOrderID", request);
  if (!answer.ok) return {};

  const Fulfillment& fulfillment = answer.response.Body.Command.Response.OrderDetail.Fulfillment;
  const std::string stem = "../ssl/" + Stem(ip);
  const std::string& cert = fulfillment.ServerCertificate.X509Cert;
  if (!cert.empty()) {
    if (auto w = platform::WriteFile(stem + ".pem", cert, PublicFileMode); !w) {
      logger::Log("Info", "Error writing pem file:", w.error().text);
      return {};
    }
  }
  std::string chain;
  for (const CACertificate& ca : fulfillment.CACertificates.CACertificate) chain += ca.CACert;
  if (!chain.empty()) {
    if (auto w = platform::WriteFile(stem + "-ca.pem", chain, PublicFileMode); !w) {
      logger::Log("Info", "Error writing CA pem file:", w.error().text);
      return {};
    }
  }
  // The page follows the order's meta tag; a failure is reported there and
  // does not fail the query.
  SetMetaTag(answer.response.Body.Command.Response.OrderDetail.VeltoOVSANInfo.MetaTag);
  return answer;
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
  if (auto w = platform::WriteFile("../html/index.html", *page, PublicFileMode); !w) {
    logger::Log("Info", "Error writing file:", w.error().text);
    return false;
  }
  return true;
}

}  // namespace soap
