// The steps of the workflow that depend on nothing but their arguments.
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "logger/logger.h"
#include "platform/dnsname.h"
#include "platform/pem.h"
#include "platform/tls.h"
#include "platform/x509.h"
#include "reruzavazad/workflow.h"

namespace reruzavazad {

namespace {

// The run in which a stored count of this size is found again ends the
// delay: six stored runs, the seventh acts.
constexpr int64_t kLastCount = 6;

// Statuses 8 and up are names already cancelled or deleted from the order.
constexpr int64_t kGoneStatus = 8;

constexpr double kRenewalHours = 744;  // 31 days

}  // namespace

std::unique_ptr<X509_STORE, StoreDeleter> LoadRootStore(const std::string& pem) {
  return std::unique_ptr<X509_STORE, StoreDeleter>(platform::RootStore(pem, false).release());
}

std::unique_ptr<X509_STORE, StoreDeleter> LoadRootStore(const RootBundles& bundles) {
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (store)
    for (const auto& roots : bundles) platform::AddRoots(store.get(), roots);
  return store;
}

DelayTable FoldDelayTable(const DelayTable& stored) {
  DelayTable folded;
  for (const auto& [name, count] : stored) {
    auto [entry, added] = folded.emplace(platform::DnsKey(name), count);
    // Two spellings of one name: the smaller count, which keeps the name longer.
    if (!added) entry->second = std::min(entry->second, count);
  }
  return folded;
}

DelayStep AgeMissingNames(const std::vector<soap::VeltoOVSANDetail>& names, const soap::Actions& actions,
                          const DelayTable& delayDelete, bool hold) {
  DelayStep step;
  for (const auto& detail : names) {
    // Compared and kept in lower case; the messages keep the order's spelling.
    const std::string name = platform::DnsKey(detail.VeltoOVSAN);
    const std::string& shown = detail.VeltoOVSAN;
    // Seen on a website in this run (whatever its word), given its word by
    // an earlier entry of the same name, or gone already: its count is dropped.
    if (actions.contains(name) || step.finalActions.contains(name) || detail.VeltoOVSANStatus >= kGoneStatus)
      continue;
    auto stored = delayDelete.find(name);
    // The first and the last step of a delay are said as warnings, so that
    // a quiet run and its scheduler show them; the counts between are Info.
    if (hold) {
      if (stored != delayDelete.end()) step.next[name] = stored->second;
    } else if (stored == delayDelete.end()) {
      step.next[name] = 1;
      step.messages.push_back({logger::Warning, logger::Message(shown,
          "will be deleted if it keeps invalid or offline, starting first deletion delay")});
    } else if (stored->second < kLastCount) {
      step.next[name] = stored->second + 1;
      step.messages.push_back({logger::Info, logger::Message(
          shown, "will be deleted if it keeps invalid or offline, deletion delay ", stored->second)});
    } else if (detail.VeltoOVSANStatus < 3 || detail.VeltoOVSANStatus == 7) {
      // Not issued yet (waiting, approved, phishing check): cancelled.
      step.finalActions[name] = "CANCEL";
      step.messages.push_back({logger::Warning, logger::Message(shown, "will be cancelled now")});
    } else {
      step.finalActions[name] = "DELETE";
      step.messages.push_back({logger::Warning, logger::Message(shown, "will be deleted now")});
    }
  }
  return step;
}

std::vector<std::string> RemovedButIssued(const std::vector<std::string>& certificateNames,
                                          const std::vector<soap::VeltoOVSANDetail>& names,
                                          const std::string& domainName) {
  std::map<std::string, bool> live;  // order name -> held in a live state
  for (const auto& detail : names) live[platform::DnsKey(detail.VeltoOVSAN)] |= detail.VeltoOVSANStatus < kGoneStatus;
  std::vector<std::string> out;
  const std::string domain = platform::DnsKey(domainName);
  for (const auto& listed : certificateNames) {
    const std::string name = platform::DnsKey(listed);
    if (name == domain) continue;
    std::string ordered = name.starts_with("*.") ? name.substr(2) : name;
    auto entry = live.find(ordered);
    if (entry != live.end() && !entry->second &&
        std::find(out.begin(), out.end(), ordered) == out.end())
      out.push_back(ordered);
  }
  return out;
}

Renewal RenewalDecision(std::optional<double> ends) {
  if (!ends) return {};
  const double hours = *ends;
  // Whole days, truncated toward zero: 30 days 23 hours is 30.
  std::string days = std::to_string(static_cast<int64_t>(std::abs(hours) / 24));
  // The order is renewed only before its certificate ends; after that the
  // run says so, or the site would go on with an ended certificate unnoticed.
  if (hours <= 0) return {false, "Not requesting a renewal, this certificate ended " + days + " days ago.", logger::Warning};
  if (hours < kRenewalHours)
    return {true, "Requesting a renewal as this certificate will expire in " + days + " days."};
  return {false, "Not requesting a renewal, this certificate will expire in " + days + " days."};
}

std::optional<double> HoursUntil(const soap::Time& end, std::chrono::system_clock::time_point now) {
  if (!end) return std::nullopt;
  // In floating point: the difference of two far-apart times does not fit
  // the clock's own integer.
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  return Hours(end->time_since_epoch()).count() - Hours(now.time_since_epoch()).count();
}

}  // namespace reruzavazad
