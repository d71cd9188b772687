/*
 * Turns the run's decisions about the order and the deletion delay into lines of action, name and
 * reason. The functions share no state and change nothing: each reads the maps it is given and
 * returns a fresh list. An added name appears in both request lists, first as an add and then as a
 * verify.
 */
#include "reruzavazad/plan.h"

#include "layout/layout.h"
#include "platform/dnsname.h"
#include "reruzavazad/metrics.h"

namespace reruzavazad {

namespace {

// Both sides are compared by their DnsKey, so the spellings need not match byte for byte. The
// first match wins, and a name the order's details lack gives "?" instead of an error.
std::string statusOf(const std::string& name, const std::vector<soap::VeltoOVSANDetail>& names) {
  for (const auto& detail : names)
    if (platform::DnsKey(detail.VeltoOVSAN) == platform::DnsKey(name)) return std::to_string(detail.VeltoOVSANStatus);
  return "?";
}

std::string delayEnded(const std::string& status, const char* state) {
  return "no website showed it in " + std::to_string(kDelayRuns) + " consecutive runs and it is " + state +
         " (status " + status + ")";
}

}  // namespace

std::vector<Change> NameChanges(const soap::Actions& actions, const soap::Wildcards& wildcards,
                                const std::vector<soap::VeltoOVSANDetail>& names) {
  std::vector<Change> out;
  for (const auto& [name, word] : actions) {
    if (word == "ADDITION") {
      // A name missing from the map counts the same as one marked false: the reason then omits the
      // wildcard remark.
      auto wildcard = wildcards.find(name);
      std::string from = wildcard != wildcards.end() && wildcard->second ? " (from a wildcard name)" : "";
      out.push_back({"add", name, "a website shows it" + from + ", it resolves to this server and the order does not hold it"});
    } else if (word == "CANCEL") {
      out.push_back({"cancel", name, delayEnded(statusOf(name, names), "not issued")});
    } else if (word == "DELETE") {
      out.push_back({"delete", name, delayEnded(statusOf(name, names), "issued")});
    }
  }
  return out;
}

std::vector<Change> VerifyChanges(const soap::Actions& actions, const std::vector<soap::VeltoOVSANDetail>& names) {
  std::vector<Change> out;
  for (const auto& [name, word] : actions) {
    // The other action words, such as CANCEL and DELETE, yield no line here.
    if (word == "ADDITION")
      out.push_back({"verify", name, "a name added to the order is verified by its meta tag"});
    else if (word == "verify")
      out.push_back({"verify", name, "the order holds it with status " + statusOf(name, names) +
                                         ", waiting for its verification"});
  }
  return out;
}

std::vector<Change> DelayChanges(const DelayTable& before, const DelayTable& after, const soap::Actions& ended,
                                 const soap::Actions& seen) {
  std::vector<Change> out;
  for (const auto& [name, count] : after) {
    auto old = before.find(name);
    // With 2 before, a 2 after is skipped, while a 3 gives a "run 3" line; a name new to the table
    // is reported at whatever count it has.
    if (old != before.end() && old->second >= count) continue;  // held, not counted
    out.push_back({"count", name,
                   "no website showed it: run " + std::to_string(count) + " of " + std::to_string(kDelayRuns) +
                       " of its deletion delay, " + std::to_string(RunsLeft(count)) + " left"});
  }
  for (const auto& [name, count] : before) {
    if (after.contains(name)) continue;
    // The order of the tests matters: a name in both maps is reported as ended, not as seen again.
    std::string why = ended.contains(name) ? "its deletion delay ends in this run"
                      : seen.contains(name) ? "a website showed it again"
                                            : "the order holds it no more";
    out.push_back({"clear", name, why});
  }
  // The result is thus never empty, even for two equal tables.
  if (out.empty()) out.push_back({"write", layout::DelayFile(), "the deletion delay's table takes this run's form"});
  return out;
}

}  // namespace reruzavazad
