// The reconciliation of the order with the websites: root store, probe of
// every website, the deletion delay of names no website shows any more, the
// change requests, the renewal decision, issuance or renewal and the fetch
// of the result. The pure steps are declared here too for their tests.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "platform/roots.h"
#include "reruzavazad/delaydata.h"
#include "reruzavazad/context.h"
#include "reruzavazad/options.h"
#include "soap/changes.h"
#include "soap/model.h"

namespace reruzavazad {

// Runs one reconciliation over `sites` with the run's options; true when a
// new issuance or a renewal was requested (or planned), which calls for a
// reload of the web server. The run's probing, when started (before the
// order was asked), probes `sites` already; else it starts here.
bool workflow(RunContext& ctx, const std::vector<std::string>& sites);

// Gives the early probing what it needs to examine the certificates (the
// order's, and the trusted roots, read here) as soon as the order is known.
// Nothing is given when the roots cannot be read: workflow then reads them
// at their turn, where that ends the run.
void ExamineEarly(RunContext& ctx, Handshakes& ahead);

// A pool of trusted roots from a PEM bundle: every "CERTIFICATE" block
// without headers that parses as one certificate; anything else is skipped.
std::unique_ptr<X509_STORE, StoreDeleter> LoadRootStore(const std::string& pem);
// The same from the bundles' roots as read already, one bundle after the
// other (each root parsed when a path needs it).
using RootBundles = std::vector<std::shared_ptr<const platform::RootList>>;
std::unique_ptr<X509_STORE, StoreDeleter> LoadRootStore(const RootBundles& bundles);

// The deletion delay over the order's names for one run. With `hold` (a
// lookup of the run had no definite answer) missing names keep the count
// they have: nothing starts, advances or ends.
struct DelayMessage {
  logger::Level level;  // Warning for a delay that starts or ends, else Info
  std::string text;
  bool operator==(const DelayMessage&) const = default;
};
struct DelayStep {
  DelayTable next;                     // what the file holds after this run (names in lower case)
  soap::Actions finalActions;          // names that reached the end: "CANCEL" or "DELETE"
  std::vector<DelayMessage> messages;  // in order
};
// Names are compared in lower case and without a final dot, as the DNS
// compares them; `actions` and `delayDelete` are kept so already.
DelayStep AgeMissingNames(const std::vector<soap::VeltoOVSANDetail>& names, const soap::Actions& actions,
                          const DelayTable& delayDelete, bool hold = false);

// A stored table with its names as the DNS compares them: spellings of one
// name that differ in letter case are one entry, with the smaller count.
DelayTable FoldDelayTable(const DelayTable& stored);

// Names the certificate still lists although the order holds them only as
// cancelled or deleted: a deletion whose re-issue failed, say. They call for
// a new issuance. A name "*." plus a domain stands for that domain too. The
// order's own domain name is passed over: every issuance carries it, so
// asking again would never end.
std::vector<std::string> RemovedButIssued(const std::vector<std::string>& certificateNames,
                                          const std::vector<soap::VeltoOVSANDetail>& names,
                                          const std::string& domainName);

// What the run requests after its name requests, and why: a renewal when
// due, else an issuance when the order has changes ready to issue or, while
// the service's answer to the verification is not known (a planned
// request), when it accepts the names sent for verification.
struct Issuance {
  bool due = false;
  std::string verb;  // "renew" or "issue"
  std::string reason;
};
Issuance issuanceDecision(bool renewalDue, const std::string& renewalMessage, bool reqIssue,
                          bool verificationUnknown);

// The renewal decision for a certificate that ends in `hours` (negative when
// past; none when there is no certificate, which needs no message). An
// ended certificate is not renewed, and a warning says since when.
struct Renewal {
  bool due = false;
  std::string message;             // empty: nothing to log
  logger::Level level = logger::Info;  // the level of the message
};
Renewal RenewalDecision(std::optional<double> hours);

// Hours from `now` until `end`; none when there is no end (no certificate).
std::optional<double> HoursUntil(const soap::Time& end, std::chrono::system_clock::time_point now);

}  // namespace reruzavazad
