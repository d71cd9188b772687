#include "reruzavazad/workflow.h"

#include <cstdlib>
#include <expected>
#include <optional>

#include <openssl/x509.h>

#include "config/config.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/umask.h"
#include "reruzavazad/handshakes.h"
#include "reruzavazad/plan.h"
#include "reruzavazad/probe.h"
#include "soap/mask.h"
#include "soap/order.h"

namespace reruzavazad {

namespace {

// The probe trusts the system's CA bundle as it stands when the run starts
// (OpenSSL's default file, which SSL_CERT_FILE may name instead), so that an
// update of the system's roots reaches it without a step of its own, and
// the operator's own additions, in a file that no installation replaces.
// An installation older than that kept a copy of the bundle in
// lib/rootstore; while such a copy is still there, it counts too.
constexpr const char* kLocalRoots = "../etc/local-roots.pem";
constexpr const char* kLegacyRootStore = "../lib/rootstore";
constexpr const char* kDelayFile = "../etc/delete.data";
// A bundle of every public root is some hundred KiB.
constexpr size_t kMaxRootStoreBytes = size_t{64} << 20;

// What the workers need to examine the certificates: the roots, and the
// order's key and certificate.
ProbeSetup probeSetup() { return ProbeSetup{State.rootStore.get(), State.veltoHash, State.veltoDer, true}; }

// Every website in list order (ProbeWebsites); the workers' DNS answers
// serve the name checks.
void probeWebsites(const std::vector<std::string>& sites, const ipAddr& ip, int64_t port, Handshakes* early) {
  State.figures.websitesListed += sites.size();
  ProbeWebsites(sites, ip, port, probeSetup(), early, State.figures.websitesAnswering, State.seen.ownCertificates);
}

const std::vector<soap::VeltoOVSANDetail>& orderNames() {
  return State.veltoCert.Body.Command.Response.OrderDetail.VeltoOVSANInfo.VeltoOVSANDetail;
}

const std::string& orderCertificateText() {
  return State.veltoCert.Body.Command.Response.OrderDetail.Fulfillment.ServerCertificate.X509Cert;
}

std::string systemRootsFile() {
  if (const char* named = std::getenv(X509_get_default_cert_file_env()); named && *named) return named;
  return X509_get_default_cert_file();
}

// The PEM bundles of trusted roots, one after the other. A missing or
// unreadable one adds nothing (with none, every website fails verification
// and reports it). A device or a runaway file in its place is not read at
// all: the error.
std::expected<std::string, std::string> rootBundle() {
  std::string all;
  for (const std::string& path : {systemRootsFile(), std::string(kLocalRoots), std::string(kLegacyRootStore)}) {
    auto roots = platform::ReadLimited(path, kMaxRootStoreBytes);
    if (!roots && roots.error().refused) return std::unexpected(roots.error().text);
    if (roots) all += *roots + "\n";
  }
  return all;
}

std::string readRootStore() {
  auto roots = rootBundle();
  if (!roots) logger::Log("Error", "Error reading the trusted roots:", roots.error());
  return *roots;
}

}  // namespace

void ExamineEarly(Handshakes& ahead) {
  auto roots = rootBundle();
  // A refused bundle ends the run, at its turn.
  if (!roots) return;
  State.rootStore = LoadRootStore(*roots);
  ahead.Examine(probeSetup());
}

namespace {

// The table of the last run; empty when there is no file yet. A file that
// cannot be read or decoded stops the run before any change is requested.
DelayTable readDelayTable() {
  auto data = platform::ReadFile(kDelayFile);
  if (!data) {
    if (data.error().missing()) return {};
    logger::Log("Error", "Error reading deletion delay data", data.error().text);
  }
  auto table = DecodeDelay(*data);
  if (!table) logger::Log("Error", "Error decoding deletion delay data", table.error());
  return *table;
}

// Ages the names no website showed and writes the table back, every run in
// which some website answered.
void deletionDelay(size_t sites) {
  DelayTable delayDelete = FoldDelayTable(readDelayTable());
  State.seen.listed = sites;
  State.seen.answering = State.figures.websitesAnswering;
  // A wrong -ip, a stopped web server, a default server in front of every
  // website or a configuration read in part: every name of the order would
  // start its way out, and seven such runs would empty the order.
  const std::vector<std::string> held = DelayHoldReasons(State.seen);
  for (const auto& why : held) logger::Log("Warning", "Deletion delay kept as it is, as", why);
  // Nothing seen at all: the file is left as it is.
  if (sites == 0 || State.seen.answering == 0) return;
  const auto& names = orderNames();
  // A name that no website showed because its lookup got no answer may
  // well still be there: such a run must not bring it closer to deletion.
  const bool undecided = !State.undecidedLookup.empty();
  DelayStep step = AgeMissingNames(names, State.actions, delayDelete, undecided || !held.empty());
  if (undecided)
    logger::Log("Warning", "Deletion delay kept as it is, as a DNS lookup failed without a definite answer:",
                State.undecidedLookup);
  for (const auto& message : step.messages) logger::Log(message.level, message.text);
  for (const auto& [name, word] : step.finalActions) State.actions[name] = word;
  if (!step.finalActions.empty()) State.reqIssue = true;
  if (State.dryRun) {
    PlanDelay(delayDelete, step.next);
    return;
  }
  // Written whole through a temporary file, so that a crash or a full disk
  // never leaves a truncated table that would stop every later run.
  // Owner-only whatever the mask the program was started with: under 0777
  // the file would be 0000 and the next run could not read it.
  // A steady run finds the table as it was and leaves it alone.
  const std::string table = EncodeDelay(step.next);
  if (platform::Holds(kDelayFile, table)) return;
  platform::UmaskScope ownerOnly(077);
  auto written = platform::WriteFile(kDelayFile, table, 0600);
  if (!written) logger::Log("Error", "Error writing deletion delay data:", written.error().text);
}

// An answer to the name changes whose header lists errors without a time
// stamp passes the exchange, yet the service says that some change was not
// made: each error is shown and the run must not end as a success.
void reportUnstampedErrors(const soap::Answer& changed) {
  const auto& errors = changed.response.Body.Command.Response.OrderResponseHeader.Errors;
  if (!changed.ok || errors.empty()) return;
  const std::string& password = config::Conf.Password;
  for (const auto& e : errors)
    logger::Log("Warning", "orderSAN SOAP Error: [", soap::MaskPassword(e.ErrorField, password), "]",
                soap::MaskPassword(e.ErrorMessage, password), "(", e.ErrorCode, ")");
  State.requestsFailed.push_back("the service answered the name changes with errors (orderSAN)");
}

// Sends the additions, cancellations and deletions, publishes a new meta tag
// and asks for the verification of new and waiting names.
void requestChanges(const std::string& orderId, bool https) {
  if (State.dryRun) {
    PlanRequests(State.actions, State.wildcards, orderNames());
    return;
  }
  soap::Answer changed = soap::OrderSAN(orderId, State.actions, State.wildcards);
  if (!changed.ok) State.requestsFailed.push_back("the names could not be added, cancelled or deleted (orderSAN)");
  reportUnstampedErrors(changed);
  const std::string& tag = changed.response.Body.Command.Response.VeltoOVSANInfo.MetaTag;
  if (!tag.empty() && tag != State.veltoCert.Body.Command.Response.OrderDetail.VeltoOVSANInfo.MetaTag &&
      !soap::SetMetaTag(tag))
    State.requestsFailed.push_back("the verification page could not be written with the new meta tag");

  soap::Answer verified = soap::VerifyMetaTag(https ? "https" : "http", orderId, State.actions);
  // A name whose page the service could not verify is its verdict, reported
  // with the name and asked again by the next run; a failed exchange is not.
  if (!verified.ok && !verified.refused)
    State.requestsFailed.push_back("the names could not be sent for verification (urlVerification)");
  const auto& header = verified.response.Body.Command.Response.OrderResponseHeader;
  // An answered verification request without errors calls for a new issuance.
  if (header.Timestamp && header.Errors.empty()) State.reqIssue = true;
}

// What a run would request after its name requests. The service's answer
// to a verification is not known here: the plan says what it depends on.
bool planIssuance(const std::string& orderId, const Renewal& renewal) {
  std::string reason;
  if (renewal.due)
    reason = renewal.message;
  else if (State.reqIssue)
    reason = "the order has changes ready to issue";
  else if (VerificationPlanned(State.actions))
    reason = "if the service accepts the verification of the names above";
  if (reason.empty()) {
    logger::Log("Info", "Not requesting a new issuance as there are a no new changes ready to issue");
    return false;
  }
  State.figures.newCertificatePlanned = true;
  MayChange(renewal.due ? "renew" : "issue", orderId, reason);
  return true;
}

}  // namespace

bool workflow(const std::vector<std::string>& sites, const std::string& orderId, const ipAddr& ip,
              int64_t port, bool https, Handshakes* early) {
  State.reqIssue = false;
  State.undecidedLookup.clear();
  State.figures.websitesAnswering = 0;
  // What the source said of its own reading stays; the rest is this run's.
  State.seen = Evidence{.ipList = ip.String(), .doubts = std::move(State.seen.doubts)};
  // Early probing may have been given the roots already.
  if (!early || !early->Examining()) State.rootStore = LoadRootStore(readRootStore());

  probeWebsites(sites, ip, port, early);

  deletionDelay(sites.size());
  const std::string& domain = State.veltoCert.Body.Command.Response.OrderDetail.OrderInfo.DomainName;
  for (const auto& name : RemovedButIssued(State.veltoNames, orderNames(), domain)) {
    logger::Log("Info", "-", name, "is still in the certificate but no longer in the order");
    State.reqIssue = true;
  }
  requestChanges(orderId, https);

  Renewal renewal = RenewalDecision(HoursUntil(
      State.veltoCert.Body.Command.Response.OrderDetail.CertificateInfo.EndDate, std::chrono::system_clock::now()));
  if (!renewal.message.empty()) logger::Log(renewal.level, renewal.message);

  if (State.dryRun) return planIssuance(orderId, renewal);
  if (!State.reqIssue && !renewal.due) {
    logger::Log("Info", "Not requesting a new issuance as there are a no new changes ready to issue");
    return false;
  }
  logger::Log("Info", "Requesting a re-issue of the certificate");
  // A renewal takes the place of the issuance when both are due.
  const std::string previous = orderCertificateText();
  soap::Answer answer = renewal.due ? soap::RenewOrder(orderId) : soap::IssueOrder(orderId);
  State.result = answer.ok;
  State.veltoCert = std::move(answer.response);
  if (!State.result) {
    logger::Log("Error", renewal.due ? "Error while requesting a renewal of the certificate"
                                     : "Error while requesting a re-issue of the certificate");
  }

  answer = soap::GetOrder(orderId, ip.front());
  State.result = answer.ok;
  State.veltoCert = std::move(answer.response);
  State.filesChanged = State.filesChanged || answer.certificateWritten || answer.chainWritten;
  if (State.result && (orderCertificateText().empty() || orderCertificateText() == previous))
    // The authority has not issued yet: a later run installs the certificate
    // when the order shows it, and reloads.
    logger::Log("Warning", "The certificate is not issued yet, the order still shows",
                orderCertificateText().empty() ? "no certificate" : "the previous certificate");
  else if (State.result)
    logger::Log("Info", "Certificate updated and saved to disk");
  else
    State.notInstalled = answer.failure.empty() ? "the order query after the request failed" : answer.failure;
  // The request was made: the web server must reload even if the fetch failed.
  return true;
}

}  // namespace reruzavazad
