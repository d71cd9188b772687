#include "reruzavazad/orderfiles.h"

#include <expected>
#include <optional>

#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/templates.h"
#include "reruzavazad/context.h"
#include "soap/certcheck.h"
#include "soap/exchange.h"

namespace reruzavazad {

namespace {

// Through the gate: a planned write counts as made, and `made` (when given)
// tells it from one that was.
std::expected<void, platform::FileError> writePublic(Gate& gate, const Change& change, const std::string& data,
                                                     bool* made = nullptr) {
  std::expected<void, platform::FileError> written;
  gate.Make(change, [&] {
    written = platform::WritePublicFile(change.target, data);
    if (made) *made = true;
  });
  return written;
}

// A file the run replaced, or only planned to replace: what a planned one
// would hold is not known on disk.
void noteReplaced(Outcome& outcome, const std::string& path, bool made) {
  outcome.filesChanged = true;
  (made ? outcome.replaced : outcome.plannedReplaced).push_back(path);
}

// The files of an answer, after their checks: what is to be written, and
// only what differs from the file that is there.
struct Install {
  std::optional<std::string> certificate;
  std::optional<std::string> chain;
};

// The certificate's chain must lead to a trusted root; one that does not
// ends the run with an Error, before anything is written.
void checkChain(const soap::OrderDetail& detail) {
  auto roots = soap::ChainRoots();
  if (!roots) logger::Fail("Error reading the trusted roots:", roots.error());
  if (auto chained = soap::CheckChain(detail, roots->get()); !chained)
    logger::Fail("Veltoria certificate not installed:", chained.error());
}

// Checks the certificate and the chain that would replace the installed
// files; one that fails ends the run with an Error and leaves the files as
// they are. Files that would not change need no check: they are installed.
Install checkedFiles(const soap::OrderDetail& detail, const std::string& ip) {
  const soap::Fulfillment& fulfillment = detail.Fulfillment;
  Install out;
  const std::string& cert = fulfillment.ServerCertificate.X509Cert;
  auto chain = soap::JoinChain(fulfillment.CACertificates.CACertificate);
  if (!chain) logger::Fail("Error parsing Veltoria CA certificate", chain.error());
  if (!cert.empty() && !platform::Holds(layout::CertificateFile(ip), cert)) {
    auto key = platform::ReadFile(layout::KeyFile(ip));
    if (!key && !key.error().missing())
      logger::Fail("Veltoria certificate not installed: the server's key cannot be read:", key.error().text);
    std::optional<std::string> keyPem, installedPem;
    if (key) keyPem = *key;
    if (auto installed = platform::ReadFile(layout::CertificateFile(ip))) installedPem = *installed;
    if (auto checked = soap::CheckCertificate(detail, keyPem, installedPem); !checked) {
      if (checked.error().unknownKeyType) logger::Stop(2, "Unknown public key algorithm");
      if (checked.error().unparsable) logger::Fail("Error parsing Veltoria certificate");
      logger::Fail("Veltoria certificate not installed:", checked.error().reason);
    }
    out.certificate = cert;
  }
  if (!chain->empty() && !platform::Holds(layout::ChainFile(ip), *chain)) out.chain = *chain;
  if (out.certificate || out.chain) checkChain(detail);
  return out;
}

// The Info line of a failed write; its text is the failure.
std::string writeFailed(const std::string& what, const platform::FileError& error) {
  std::string failure = logger::Message(what, error.text);
  logger::Log(logger::Info, failure);
  return failure;
}

// Writes the files that differ; the failure text of the first that could
// not be written, else nothing.
std::string installFiles(RunContext& ctx, const Install& files, const std::string& ip) {
  if (files.certificate) {
    Change change{"install", layout::CertificateFile(ip), "the order's certificate differs from the installed one"};
    bool made = false;
    if (auto w = writePublic(ctx.gate, change, *files.certificate, &made); !w)
      return writeFailed("Error writing pem file:", w.error());
    ctx.outcome.installed = *files.certificate;
    noteReplaced(ctx.outcome, change.target, made);
  }
  if (files.chain) {
    Change change{"install", layout::ChainFile(ip), "the order's CA chain differs from the installed one"};
    bool made = false;
    if (auto w = writePublic(ctx.gate, change, *files.chain, &made); !w)
      return writeFailed("Error writing CA pem file:", w.error());
    noteReplaced(ctx.outcome, change.target, made);
  }
  return {};
}

}  // namespace

std::string TakeOrder(RunContext& ctx, soap::Answer answer) {
  if (!answer.ok) {
    ctx.order = Snapshot(false, {});
    return {};
  }
  const soap::OrderDetail& detail = answer.response.Body.Command.Response.OrderDetail;
  const std::string& ip = ctx.outcome.figures.ip;
  const Install files = checkedFiles(detail, ip);
  if (std::string failure = installFiles(ctx, files, ip); !failure.empty()) {
    ctx.order = Snapshot(false, {});
    return failure;
  }
  // The page follows the order's meta tag; a failure is reported there and
  // does not fail the query.
  WritePage(ctx.gate, detail.VeltoOVSANInfo.MetaTag);
  ctx.order = Snapshot(true, std::move(answer.response));
  return {};
}

bool WritePage(Gate& gate, const std::string& metatag) {
  const std::string text = platform::ReadFile(layout::PageTemplate()).value_or("");
  platform::TemplateData indexHTML;
  indexHTML.set("MetaTag", metatag);
  auto page = soap::RenderInstalled("indexHtml", text, indexHTML);
  if (!page) {
    logger::Log(logger::Info, "Error executing template:", page.error());
    return false;
  }
  // Most queries find the page as it was: it is not written again.
  if (platform::Holds(layout::PageFile(), *page)) return true;
  Change change{"write", layout::PageFile(), "the verification page differs from the one made for the order's meta tag"};
  if (auto w = writePublic(gate, change, *page); !w) {
    logger::Log(logger::Info, "Error writing file:", w.error().text);
    return false;
  }
  return true;
}

}  // namespace reruzavazad
