#include "reruzavazad/workflow.h"

#include <cstdlib>
#include <expected>
#include <functional>
#include <optional>

#include <openssl/x509.h>

#include "config/config.h"
#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/umask.h"
#include "reruzavazad/handshakes.h"
#include "reruzavazad/orderfiles.h"
#include "reruzavazad/plan.h"
#include "reruzavazad/probe.h"
#include "soap/mask.h"
#include "soap/order.h"

namespace reruzavazad {

namespace {

// The probe trusts the system's CA bundle as it stands when the run starts
// (OpenSSL's default file, which SSL_CERT_FILE may name instead), so that an
// update of the system's roots reaches it without a step of its own, and
// the operator's own additions (layout::LocalRoots), in a file that no
// installation replaces. An installation older than that kept a copy of the
// bundle in layout::RootStore; while such a copy is still there, it counts
// too.
// A bundle of every public root is some hundred KiB.
constexpr size_t kMaxRootStoreBytes = size_t{64} << 20;

std::string systemRootsFile() {
  if (const char* named = std::getenv(X509_get_default_cert_file_env()); named && *named) return named;
  return X509_get_default_cert_file();
}

// The PEM bundles of trusted roots, one after the other. A missing or
// unreadable one adds nothing (with none, every website fails verification
// and reports it). A device or a runaway file in its place is not read at
// all: the error. The system's bundle is decoded once for the process,
// whatever reads it (the HTTPS client reads it too).
std::expected<RootBundles, std::string> rootBundle() {
  RootBundles all;
  for (const std::string& path : {systemRootsFile(), layout::LocalRoots(), layout::RootStore()}) {
    auto roots = platform::ReadRootsFile(path, kMaxRootStoreBytes);
    if (!roots && roots.error().refused) return std::unexpected(roots.error().text);
    if (roots) all.push_back(*roots);
  }
  return all;
}

RootBundles readRootStore() {
  auto roots = rootBundle();
  if (!roots) logger::Fail("Error reading the trusted roots:", roots.error());
  return *roots;
}

}  // namespace

void ExamineEarly(RunContext& ctx, Handshakes& ahead) {
  auto roots = rootBundle();
  // A refused bundle ends the run, at its turn.
  if (!roots) return;
  ctx.rootStore = LoadRootStore(*roots);
  ahead.Examine(ProbeSetupOf(ctx));
}

namespace {

// The table of the last run; empty when there is no file yet. A file that
// cannot be read or decoded stops the run before any change is requested.
DelayTable readDelayTable() {
  auto data = platform::ReadFile(layout::DelayFile());
  if (!data) {
    if (data.error().missing()) return {};
    logger::Fail("Error reading deletion delay data", data.error().text);
  }
  auto table = DecodeDelay(*data);
  if (!table) logger::Fail("Error decoding deletion delay data", table.error());
  return *table;
}

// Ages the names no website showed and writes the table back, every run in
// which some website answered.
void deletionDelay(RunContext& ctx, size_t sites) {
  DelayTable delayDelete = FoldDelayTable(readDelayTable());
  Decisions& decisions = ctx.decisions;
  Evidence& seen = decisions.seen;
  seen.listed = sites;
  seen.answering = ctx.outcome.figures.websitesAnswering;
  // A wrong -ip, a stopped web server, a default server in front of every
  // website or a configuration read in part: every name of the order would
  // start its way out, and seven such runs would empty the order.
  const std::vector<std::string> held = DelayHoldReasons(seen);
  for (const auto& why : held) logger::Log(logger::Warning, "Deletion delay kept as it is, as", why);
  // Nothing seen at all: the file is left as it is.
  if (sites == 0 || seen.answering == 0) return;
  // A name that no website showed because its lookup got no answer may
  // well still be there: such a run must not bring it closer to deletion.
  const bool undecided = !decisions.undecidedLookup.empty();
  const soap::Actions shown = decisions.actions;
  DelayStep step = AgeMissingNames(ctx.order.Names(), decisions.actions, delayDelete, undecided || !held.empty());
  if (undecided)
    logger::Log(logger::Warning, "Deletion delay kept as it is, as a DNS lookup failed without a definite answer:",
                decisions.undecidedLookup);
  for (const auto& message : step.messages) logger::Log(message.level, message.text);
  for (const auto& [name, word] : step.finalActions) decisions.actions[name] = word;
  if (!step.finalActions.empty()) decisions.reqIssue = true;
  // Written whole through a temporary file, so that a crash or a full disk
  // never leaves a truncated table that would stop every later run.
  // Owner-only whatever the mask the program was started with: under 0777
  // the file would be 0000 and the next run could not read it.
  // A steady run finds the table as it was and leaves it alone.
  const std::string table = EncodeDelay(step.next);
  if (platform::Holds(layout::DelayFile(), table)) return;
  ctx.gate.Make(DelayChanges(delayDelete, step.next, step.finalActions, shown), [&] {
    platform::UmaskScope ownerOnly(077);
    auto written = platform::WriteFile(layout::DelayFile(), table, 0600);
    if (!written) logger::Fail("Error writing deletion delay data:", written.error().text);
  });
}

// A change request through the gate: its answer, or none for a planned one,
// whose answer is not known. One with nothing to send is no change: the
// client is not called, and `nothing` is said as the client says it, with
// the answer it gives.
std::optional<soap::Answer> request(Gate& gate, const std::vector<Change>& changes, const char* nothing,
                                    const std::function<soap::Answer()>& send) {
  if (changes.empty()) {
    logger::Log(logger::Info, nothing);
    return soap::NothingAsked();
  }
  std::optional<soap::Answer> answer;
  gate.Make(changes, [&] { answer = send(); });
  return answer;
}

// An answer to a change (`soapCmd`) whose header lists errors without a time
// stamp passes the exchange, yet the service says that what was asked was
// not all done: each error is shown and the run must not end as a success.
void reportUnstampedErrors(RunContext& ctx, const soap::Answer& answer, const std::string& soapCmd,
                           const std::string& what) {
  const auto& errors = answer.response.Body.Command.Response.OrderResponseHeader.Errors;
  if (!answer.ok || errors.empty()) return;
  const std::string& password = config::Conf.Password;
  for (const auto& e : errors)
    logger::Log(logger::Warning, soapCmd + " SOAP Error: [", soap::MaskPassword(e.ErrorField, password), "]",
                soap::MaskPassword(e.ErrorMessage, password), "(", e.ErrorCode, ")");
  ctx.outcome.requestsFailed.push_back("the service answered " + what + " with errors (" + soapCmd + ")");
}

// Sends the additions, cancellations and deletions, publishes a new meta tag
// and asks for the verification of new and waiting names. True when the
// service's answer to the verification is not known (planned).
bool requestChanges(RunContext& ctx) {
  const std::string& orderId = ctx.options.orderid;
  Decisions& d = ctx.decisions;
  Outcome& outcome = ctx.outcome;
  auto changed = request(ctx.gate, NameChanges(d.actions, d.wildcards, ctx.order.Names()), soap::kNoNameChanges,
                         [&] { return soap::OrderSAN(orderId, d.actions, d.wildcards); });
  if (changed && !changed->ok)
    outcome.requestsFailed.push_back("the names could not be added, cancelled or deleted (orderSAN)");
  if (changed) reportUnstampedErrors(ctx, *changed, "orderSAN", "the name changes");
  const std::string tag = changed ? changed->response.Body.Command.Response.VeltoOVSANInfo.MetaTag : "";
  if (!tag.empty() && tag != ctx.order.Detail().VeltoOVSANInfo.MetaTag && !WritePage(ctx.gate, tag))
    outcome.requestsFailed.push_back("the verification page could not be written with the new meta tag");

  auto verified = request(ctx.gate, VerifyChanges(d.actions, ctx.order.Names()), soap::kNoVerification, [&] {
    return soap::VerifyMetaTag(ctx.options.https ? "https" : "http", orderId, d.actions);
  });
  if (!verified) return true;
  // A name whose page the service could not verify is its verdict, reported
  // with the name and asked again by the next run; a failed exchange is not.
  if (!verified->ok && !verified->refused)
    outcome.requestsFailed.push_back("the names could not be sent for verification (urlVerification)");
  const auto& header = verified->response.Body.Command.Response.OrderResponseHeader;
  // An answered verification request without errors calls for a new issuance.
  if (header.Timestamp && header.Errors.empty()) d.reqIssue = true;
  return false;
}

// The issuance or renewal and the fetch of its result, with the files that
// follow from it.
void issue(RunContext& ctx, bool renewal) {
  const std::string& orderId = ctx.options.orderid;
  logger::Log(logger::Info, "Requesting a re-issue of the certificate");
  // A renewal takes the place of the issuance when both are due.
  const std::string previous = ctx.order.Certificate();
  // Its answer is a header only: the order as the run knows it stays that
  // of the last query until the query that follows replaces it.
  const soap::Answer answer = renewal ? soap::RenewOrder(orderId) : soap::IssueOrder(orderId);
  if (!answer.ok) {
    logger::Fail(renewal ? "Error while requesting a renewal of the certificate"
                         : "Error while requesting a re-issue of the certificate");
  }
  // The order query that follows shows what the service did make.
  if (renewal) reportUnstampedErrors(ctx, answer, "issueRenewal", "the renewal");
  else reportUnstampedErrors(ctx, answer, "issueOrder", "the re-issue");

  const std::string failure = TakeOrder(ctx, soap::QueryOrder(orderId));
  const std::string& now = ctx.order.Certificate();
  if (ctx.order.known && (now.empty() || now == previous))
    // The authority has not issued yet: a later run installs the certificate
    // when the order shows it, and reloads.
    logger::Log(logger::Warning, "The certificate is not issued yet, the order still shows",
                now.empty() ? "no certificate" : "the previous certificate");
  else if (ctx.order.known)
    logger::Log(logger::Info, "Certificate updated and saved to disk");
  else
    ctx.outcome.notInstalled = failure.empty() ? "the order query after the request failed" : failure;
}

}  // namespace

Issuance issuanceDecision(bool renewalDue, const std::string& renewalMessage, bool reqIssue,
                          bool verificationUnknown) {
  if (renewalDue) return {true, "renew", renewalMessage};
  if (reqIssue) return {true, "issue", "the order has changes ready to issue"};
  if (verificationUnknown) return {true, "issue", "if the service accepts the verification of the names above"};
  return {};
}

bool workflow(RunContext& ctx, const std::vector<std::string>& sites) {
  Decisions& decisions = ctx.decisions;
  decisions.reqIssue = false;
  decisions.undecidedLookup.clear();
  ctx.outcome.figures.websitesAnswering = 0;
  // What the source said of its own reading stays; the rest is this run's.
  decisions.seen = Evidence{.ipList = ctx.options.ip.String(), .doubts = std::move(decisions.seen.doubts)};
  // Early probing may have been given the roots already.
  if (!ctx.probing.handshakes || !ctx.probing.handshakes->Examining())
    ctx.rootStore = LoadRootStore(readRootStore());

  ProbeWebsites(ctx, sites);

  deletionDelay(ctx, sites.size());
  const std::string& domain = ctx.order.Detail().OrderInfo.DomainName;
  for (const auto& name : RemovedButIssued(ctx.order.names, ctx.order.Names(), domain)) {
    logger::Log(logger::Info, "-", name, "is still in the certificate but no longer in the order");
    decisions.reqIssue = true;
  }
  const bool verificationUnknown = requestChanges(ctx);

  Renewal renewal = RenewalDecision(
      HoursUntil(ctx.order.Detail().CertificateInfo.EndDate, std::chrono::system_clock::now()));
  if (!renewal.message.empty()) logger::Log(renewal.level, renewal.message);

  const Issuance due = issuanceDecision(renewal.due, renewal.message, decisions.reqIssue, verificationUnknown);
  if (!due.due) {
    logger::Log(logger::Info, "Not requesting a new issuance as there are a no new changes ready to issue");
    return false;
  }
  // Until the request is made its certificate is not known: a planned one
  // leaves it so.
  ctx.outcome.issuanceUnknown = true;
  ctx.gate.Make(Change{due.verb, ctx.options.orderid, due.reason}, [&] {
    issue(ctx, renewal.due);
    ctx.outcome.issuanceUnknown = false;
  });
  // The request was made: the web server must reload even if the fetch failed.
  return true;
}

}  // namespace reruzavazad
