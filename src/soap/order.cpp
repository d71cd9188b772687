#include "soap/order.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config/config.h"
#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/templates.h"
#include "soap/certcheck.h"
#include "soap/exchange.h"

namespace soap {

namespace {

// A certificate of a key that the probe cannot compare stops the run as the
// probe does.
[[noreturn]] void unknownKeyType() {
  std::fflush(stdout);
  std::fputs("Unknown public key algorithm\n", stderr);
  std::exit(2);
}

// The files of an answer, after their checks: what is to be written, and
// only what differs from the file that is there.
struct Install {
  std::optional<std::string> certificate;
  std::optional<std::string> chain;
};


// The certificate's chain must lead to a trusted root; one that does not
// ends the run with an Error, before anything is written.
void checkChain(const OrderDetail& detail) {
  auto roots = ChainRoots();
  if (!roots) logger::Log("Error", "Error reading the trusted roots:", roots.error());
  if (auto chained = CheckChain(detail, roots->get()); !chained)
    logger::Log("Error", "Veltoria certificate not installed:", chained.error());
}

// Checks the certificate and the chain that would replace the installed
// files; one that fails ends the run with an Error and leaves the files as
// they are. Files that would not change need no check: they are installed.
Install checkedFiles(const OrderDetail& detail, const std::string& stem) {
  const Fulfillment& fulfillment = detail.Fulfillment;
  Install out;
  const std::string& cert = fulfillment.ServerCertificate.X509Cert;
  auto chain = JoinChain(fulfillment.CACertificates.CACertificate);
  if (!chain) logger::Log("Error", "Error parsing Veltoria CA certificate", chain.error());
  if (!cert.empty() && !platform::Holds(stem + ".pem", cert)) {
    auto key = platform::ReadFile(stem + ".key");
    if (!key && !key.error().missing())
      logger::Log("Error", "Veltoria certificate not installed: the server's key cannot be read:", key.error().text);
    std::optional<std::string> keyPem, installedPem;
    if (key) keyPem = *key;
    else if (auto installed = platform::ReadFile(stem + ".pem")) installedPem = *installed;
    if (auto checked = CheckCertificate(detail, keyPem, installedPem); !checked) {
      if (checked.error().unknownKeyType) unknownKeyType();
      if (checked.error().unparsable)
        logger::Log("Error", "Error parsing Veltoria certificate");
      else
        logger::Log("Error", "Veltoria certificate not installed:", checked.error().reason);
    }
    out.certificate = cert;
  }
  if (!chain->empty() && !platform::Holds(stem + "-ca.pem", *chain)) out.chain = *chain;
  if (out.certificate || out.chain) checkChain(detail);
  return out;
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

  const OrderDetail& detail = answer.response.Body.Command.Response.OrderDetail;
  const std::string stem = "../ssl/" + layout::Stem(ip);
  Install files = checkedFiles(detail, stem);
  if (files.certificate) {
    if (auto w = platform::WritePublicFile(stem + ".pem", *files.certificate); !w)
      return writeFailed("Error writing pem file:", w.error());
    answer.certificateWritten = true;
  }
  if (files.chain) {
    if (auto w = platform::WritePublicFile(stem + "-ca.pem", *files.chain); !w) {
      Answer failed = writeFailed("Error writing CA pem file:", w.error());
      failed.certificateWritten = answer.certificateWritten;
      return failed;
    }
    answer.chainWritten = true;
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
  // Most queries find the page as it was: it is not written again.
  if (platform::Holds("../html/index.html", *page)) return true;
  if (auto w = platform::WritePublicFile("../html/index.html", *page); !w) {
    logger::Log("Info", "Error writing file:", w.error().text);
    return false;
  }
  return true;
}

}  // namespace soap
