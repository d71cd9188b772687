#include "reruzavazad/plan.h"

#include <cstdio>

#include "platform/dnsname.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "reruzavazad/installed.h"
#include "reruzavazad/metrics.h"
#include "reruzavazad/state.h"

namespace reruzavazad {

namespace {

std::string statusOf(const std::string& name, const std::vector<soap::VeltoOVSANDetail>& names) {
  for (const auto& detail : names)
    if (platform::DnsKey(detail.VeltoOVSAN) == platform::DnsKey(name)) return std::to_string(detail.VeltoOVSANStatus);
  return "?";
}

std::string planLine(const std::string& verb, const std::string& target, const std::string& reason) {
  // Names and settings come from outside: shown, never sent to the terminal raw.
  return platform::Visible("Would " + verb + " " + target + ": " + reason) + "\n";
}

}  // namespace

bool MayChange(const std::string& verb, const std::string& target, const std::string& reason) {
  if (!State.dryRun) return true;
  // Straight to standard output like the run's other result lines, also
  // with -q: the plan is what a dry run is for.
  std::string line = planLine(verb, target, reason);
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return false;
}

void PlanRequests(const soap::Actions& actions, const soap::Wildcards& wildcards,
                  const std::vector<soap::VeltoOVSANDetail>& names) {
  for (const auto& [name, word] : actions) {
    const std::string status = statusOf(name, names);
    if (word == "ADDITION") {
      auto wildcard = wildcards.find(name);
      std::string from = wildcard != wildcards.end() && wildcard->second ? " (from a wildcard name)" : "";
      MayChange("add", name, "a website shows it" + from + ", it resolves to this server and the order does not hold it");
      MayChange("verify", name, "a name added to the order is verified by its meta tag");
    } else if (word == "verify") {
      MayChange("verify", name, "the order holds it with status " + status + ", waiting for its verification");
    } else if (word == "CANCEL") {
      MayChange("cancel", name, "no website showed it in " + std::to_string(kDelayRuns) +
                                    " consecutive runs and it is not issued (status " + status + ")");
    } else if (word == "DELETE") {
      MayChange("delete", name, "no website showed it in " + std::to_string(kDelayRuns) +
                                    " consecutive runs and it is issued (status " + status + ")");
    }
  }
}

void PlanDelay(const DelayTable& before, const DelayTable& after) {
  for (const auto& [name, count] : after) {
    auto old = before.find(name);
    if (old != before.end() && old->second >= count) continue;  // held, not counted
    MayChange("count", name,
              "no website showed it: run " + std::to_string(count) + " of " + std::to_string(kDelayRuns) +
                  " of its deletion delay, " + std::to_string(RunsLeft(count)) + " left");
  }
}

void PlanOrderFiles(const soap::SoapXml& order, const std::string& ip) {
  const std::string& cert = order.Body.Command.Response.OrderDetail.Fulfillment.ServerCertificate.X509Cert;
  if (cert.empty() || platform::ReadFile(CertificatePath(ip)).value_or("") == cert) return;
  State.figures.newCertificatePlanned = true;
  MayChange("install", CertificatePath(ip), "the order's certificate differs from the installed one");
}

bool VerificationPlanned(const soap::Actions& actions) {
  for (const auto& [name, word] : actions)
    if (word == "ADDITION" || word == "verify") return true;
  return false;
}

}  // namespace reruzavazad
