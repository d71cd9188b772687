#include "reruzavazad/reconcile.h"

#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "logger/logger.h"
#include "platform/dnsname.h"
#include "platform/pem.h"
#include "platform/settings.h"
#include "platform/resolver.h"
#include "platform/tls.h"
#include "platform/x509.h"
#include "reruzavazad/evidence.h"
#include "reruzavazad/handshakes.h"
#include "reruzavazad/plan.h"
#include "reruzavazad/probe.h"
#include "reruzavazad/reloadproof.h"
#include "reruzavazad/run.h"
#include "reruzavazad/runend.h"
#include "reruzavazad/served.h"
#include "reruzavazad/state.h"
#include "reruzavazad/workflow.h"
#include "soap/order.h"
#include "source/apache.h"
#include "source/nginx.h"
#include "source/text.h"

namespace reruzavazad {

namespace {

// The order id has the form QRVO followed by ten digits.
constexpr size_t kOrderIdLength = 14;

void printUsage() {
  std::string usage = Usage();
  std::fwrite(usage.data(), 1, usage.size(), stderr);
}

// The source's own needs, checked before the order service is asked: false,
// after the notice (and the usage listing for an unknown source), when the
// invocation cannot work.
bool sourceUsable(const Options& options) {
  if (options.source == "text" && options.file.empty()) {
    logger::Log("Notice", "Please specify a file with '-file'");
    return false;
  }
  if (options.source == "nginx" && options.file.empty()) {
    logger::Log("Notice", "Please specify the Nginx config file with '-file'");
    return false;
  }
  if (options.source != "text" && options.source != "nginx" && options.source != "apache") {
    logger::Log("Notice", "Please provide a source with '-source'");
    printUsage();
    return false;
  }
  return true;
}

// The names of the chosen source, which sourceUsable has accepted. A
// final dot is no part of a website's name for its connection.
source::Listing websites(const Options& options) {
  source::Listing listed;
  if (options.source == "nginx") listed = source::Nginx(options.file, options.ip.front(), options.port);
  else if (options.source == "text") listed.sites = source::Text(options.file);
  else listed.sites = source::Apache(options.file, options.ip.front(), options.port);
  for (auto& site : listed.sites) site = std::string(platform::WithoutFinalDot(site));
  return listed;
}

// Nginx's own verdict on the configuration the list is read from, asked
// after the order query (which may install the certificate files the
// configuration names): a refused one ends the run before anything else
// changes, with the certificate files of before put back should the query
// have replaced them (Nginx may be refusing the new ones, and must find
// files it can use at its next start); without an Nginx program to ask,
// the list is no evidence that a website is gone.
void askServer(const Options& options, const KeptFiles& kept) {
  if (options.source != "nginx") return;
  auto verdict = source::NginxTest(options.file);
  if (verdict) return;
  if (verdict.error().found) {
    const std::string why = verdict.error().why;
    auto back = State.dryRun ? std::expected<bool, std::string>(false) : PutBackReplaced(kept);
    if (!back)
      logger::Log("Error", "Nginx does not accept the configuration", options.file + ":", why,
                  "- the previous certificate files could not be put back:", back.error());
    if (*back && source::NginxTest(options.file))
      logger::Log("Error", "Nginx does not accept the new certificate in", options.file + ":", why,
                  "- the previous certificate files are put back");
    if (*back)
      logger::Log("Error", "Nginx does not accept the configuration", options.file + ":", why,
                  "- the previous certificate files are put back");
    logger::Log("Error", "Nginx does not accept the configuration", options.file + ":", why);
  }
  logger::Log("Warning", "No Nginx program was found to check the configuration", options.file + ":",
              verdict.error().why);
  State.seen.doubts.push_back("Nginx could not check " + options.file);
}

// The list read before the order is asked, so that the websites are probed
// while the order service answers; its messages wait in `held` for their
// turn. Nothing when reading it would end the run (it is read again at its
// turn, where that message ends it), and for the Apache source, whose
// configuration check may need the certificate files the order query writes.
std::optional<source::Listing> listAhead(const Options& options, logger::Held& held) {
  if (options.source == "apache") return std::nullopt;
  std::optional<source::Listing> sites;
  held.Start();
  try {
    sites = websites(options);
  } catch (const logger::Held::Fatal&) {
    // Given up: read again at its turn, where the message ends the run.
  }
  held.Stop();
  return sites;
}

// The web server serves the new certificate only once it reloads, and the
// run proves that it does; a list of names has no server behind it.
void reload(const Options& options, const KeptFiles& kept,
            const std::string& reason = "a new certificate was requested") {
  if (options.source == "text" || !MayChange("reload", options.source, reason)) return;
  auto limit = ProofLimit(platform::Setting("reload_proof_timeout"));
  if (!limit) logger::Log("Error", limit.error());
  const ProofTarget target{options.ip.front(), options.port, State.servedOrderKey, *limit};
  ReloadProven([&]() -> std::expected<void, std::string> {
    if (options.source == "nginx") return source::TryNginxReload();
    return source::TryApacheReload(options.file);
  }, kept, target);
}

// A change on disk, or a server that still serves an older certificate of
// the order, calls for a reload even when the order did not change.
void reloadIfStale(const Options& options, const KeptFiles& kept) {
  if (options.source != "nginx" && options.source != "apache") return;
  // Files named after an address that no website uses serve nobody.
  if (WrongAddress(State.seen)) return;
  if (auto why = ReloadReason(options.ip.front(), options.port)) {
    if (!State.dryRun) logger::Log("Info", "The web server must reload:", *why);
    reload(options, kept, *why);
  }
}

// A port or name server that cannot work would fail every website and so
// start the deletion of every name: stop before anything is asked.
void checkNetworkSettings(const Options& options) {
  if (options.port < 1 || options.port > 65535)
    logger::Log("Error", "Invalid port given with '-port':", options.port, "(not in 1-65535)");
  if (auto valid = platform::CheckNameServer(platform::NameServerSetting()); !valid)
    logger::Log("Error", valid.error());
  if (auto probes = ProbesInFlight(); !probes) logger::Log("Error", probes.error());
}

}  // namespace

std::expected<platform::X509Ptr, std::string> OrderCertificate(const std::string& pem) {
  // The block may hold several certificates one after the other; all must
  // parse, and the first is the order's.
  auto certs = platform::FirstBlockCertificates(pem);
  if (!certs) return std::unexpected(certs.error());
  return std::move(certs->front());
}

int Reconcile(const Options& options) {
  // What is missing first, then the listing.
  if (options.orderid.size() < kOrderIdLength || options.ip.empty()) {
    if (options.orderid.empty())
      logger::Log("Notice", "Please give the order id with '-orderid'");
    else if (options.orderid.size() < kOrderIdLength)
      logger::Log("Notice", "The order id given with '-orderid' is too short: an order id has " +
                                std::to_string(kOrderIdLength) + " characters, such as QRVO0000000000");
    if (options.ip.empty()) logger::Log("Notice", "Please give the server's address with '-ip'");
    printUsage();
    return kInvocationError;
  }
  if (!sourceUsable(options)) return kInvocationError;
  // Begun before the settings are checked, so that a run they stop still
  // leaves its metrics.
  BeginRun(options.ip.front());
  checkNetworkSettings(options);
  // The run's probing shares its DNS answers from the first connection on.
  platform::SharedAnswers answers;
  logger::Held held;
  const std::optional<source::Listing> early = listAhead(options, held);
  std::optional<platform::TlsClient> tls;
  std::optional<Handshakes> ahead;
  if (early) {
    tls.emplace(platform::NewTlsClient());
    ahead.emplace(*tls, early->sites, options.port, ProbesInFlight().value_or(kProbesInFlight));
  }
  // The files the server uses now, put back should a reload not take the new ones.
  const KeptFiles kept = State.dryRun ? KeptFiles{} : KeepCertificateFiles(options.ip.front());
  logger::Log("Info", "Retrieving details for order", options.orderid);
  // A dry run asks the order service this one question and writes nothing.
  soap::Answer order =
      State.dryRun ? soap::QueryOrder(options.orderid) : soap::GetOrder(options.orderid, options.ip.front());
  if (State.dryRun) PlanOrderFiles(order.response, options.ip.front());
  State.result = order.ok;
  State.veltoCert = std::move(order.response);
  if (!State.result) {
    // An answer whose files could not be written says which and why.
    if (order.failure.empty()) logger::Log("Error", "Error while retrieving order details");
    logger::Log("Error", "Error while retrieving order details:", order.failure);
  }
  State.filesChanged = order.certificateWritten || order.chainWritten;

  const std::string& pem =
      State.veltoCert.Body.Command.Response.OrderDetail.Fulfillment.ServerCertificate.X509Cert;
  if (!pem.empty()) {
    auto cert = OrderCertificate(pem);
    if (!cert) logger::Log("Error", "Error parsing Veltoria certificate");
    State.veltoHash = getModulusHash(cert->get());
    State.veltoNames = platform::DnsNames(cert->get());
    State.veltoDer = platform::Der(cert->get());
  }

  // The workers examine what they hand-shook with while Nginx checks its
  // configuration and the list's messages go out. A list that could not
  // be read ahead ends the run here with its own message, before Nginx is
  // asked about the same file.
  if (ahead) ExamineEarly(*ahead);
  source::Listing read;
  if (!early) read = websites(options);
  askServer(options, kept);
  if (early) held.Release();
  const source::Listing& listed = early ? *early : read;
  for (const auto& doubt : listed.doubts)
    State.seen.doubts.push_back("the configuration was read only in part: " + doubt);
  const std::vector<std::string>& sites = listed.sites;
  if (workflow(sites, options.orderid, options.ip, options.port, options.https, ahead ? &*ahead : nullptr))
    reload(options, kept);
  else reloadIfStale(options, kept);

  // No website listed, or not one answered: the run has seen nothing of the
  // server, which the operator must look at.
  const bool nothingSeen = State.figures.websitesAnswering == 0;
  if (nothingSeen) {
    std::string line =
        "Please check that you have configured a valid certificate for all your SSL websites on IP address " +
        options.ip.String() + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // The new certificate was requested but is not on disk: the run has not
  // done its job, and a scheduler must notice. The next run installs it.
  if (!State.notInstalled.empty())
    logger::Log("Error", "Certificate requested but not saved to disk:", State.notInstalled);
  for (const auto& failed : State.requestsFailed)
    logger::Log("Warning", "The order is not in step with the websites:", failed);
  // A run that kept the deletion delay did not see the server as it is.
  const bool delayHeld = !DelayHoldReasons(State.seen).empty();
  return nothingSeen || delayHeld || !State.requestsFailed.empty() ? kRunFailed : 0;
}

}  // namespace reruzavazad
