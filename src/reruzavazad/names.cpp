#include "reruzavazad/names.h"

#include "logger/logger.h"
#include "platform/dnsname.h"
#include "platform/resolver.h"
#include "reruzavazad/context.h"

namespace reruzavazad {

namespace {

// Whether the top-level domain `label` has name servers. The answer holds
// for the whole run, so each domain is asked once; a lookup that failed
// without an answer is asked again the next time.
bool hasNameServers(RunContext& ctx, const std::string& label) {
  auto& publicTlds = ctx.decisions.publicTlds;
  if (auto known = publicTlds.find(label); known != publicTlds.end()) return known->second;
  auto servers = platform::LookupNS(label + ".");
  if (!servers) NoteLookupFailure(ctx, servers.error().text, servers.error().definite);
  if (servers || servers.error().definite) publicTlds[label] = servers.has_value();
  return servers.has_value();
}

// The top-level-domain test: the name's last label must have name servers.
bool publicTld(RunContext& ctx, const std::string& url, const std::string& fqdn) {
  size_t dot = fqdn.rfind('.');
  std::string label = dot == std::string::npos ? fqdn : fqdn.substr(dot + 1);
  if (hasNameServers(ctx, label) && dot != std::string::npos) return true;
  logger::Log(logger::Warning, "-", url, "The TLD ." + label, "from", fqdn,
              "is not a public/valid Top Level Domain (TLD)");
  return false;
}

}  // namespace

void checkFqdn(RunContext& ctx, const std::string& url, const std::string& listed) {
  // Certificates may write a name in any letter case: it is one name, kept
  // and sent in lower case.
  const std::string fqdn = platform::DnsKey(listed);
  const soap::OrderDetail& order = ctx.order.Detail();
  Decisions& decisions = ctx.decisions;
  if (fqdn == platform::DnsKey(order.OrderInfo.DomainName)) return;
  if (!publicTld(ctx, url, fqdn)) return;
  decisions.actions[fqdn] = "none";

  std::string toOrder = fqdn;
  size_t dot = fqdn.find('.');
  if (fqdn.substr(0, dot) == "*") {
    std::string rest = fqdn.substr(dot + 1);
    if (!checkDNS(ctx, url, rest).empty()) {
      toOrder = rest;
    } else if (!checkDNS(ctx, url, "www." + rest).empty()) {
      toOrder = "www." + rest;
    } else {
      return;
    }
    decisions.wildcards[toOrder] = true;
  } else if (!decisions.wildcards.contains(fqdn)) {
    // A name already decided (by its wildcard form, say) keeps its flag.
    if (checkDNS(ctx, url, fqdn).empty()) return;
    decisions.wildcards[fqdn] = false;
  }
  decisions.actions[toOrder] = "ADDITION";
  for (const auto& detail : order.VeltoOVSANInfo.VeltoOVSANDetail) checkDetail(ctx, toOrder, detail);
}

std::vector<std::string> checkDNS(RunContext& ctx, const std::string& url, const std::string& fqdn) {
  const ipAddr& ip = ctx.options.ip;
  auto addresses = platform::LookupHost(fqdn + ".");
  if (!addresses) {
    NoteLookupFailure(ctx, addresses.error().text, addresses.error().definite);
    logger::Log(logger::Warning, "-", url, "Can't resolve the IP address for", fqdn);
    return {};
  }
  bool match = false;
  for (const auto& address : *addresses) match = ip.Exists(address) || match;
  Evidence& seen = ctx.decisions.seen;
  ++seen.namesChecked;
  if (match) {
    ++seen.namesHere;
    return *addresses;
  }
  seen.elsewhere.insert(addresses->begin(), addresses->end());
  logger::Log(logger::Warning, "-", url, "The name", fqdn, "does resolve to", *addresses, "and not", ip);
  return {};
}

namespace {

struct StatusRow {
  const char* message;
  const char* action;  // nullptr: the entry stays as it is
  bool issue;
};

StatusRow statusRow(int64_t status) {
  switch (status) {
    case 0: return {"is waiting initiation", "verify", false};
    case 1: return {"is waiting on meta-tag verification", "verify", false};
    case 2: return {"is already approved but not issued", "none", true};
    case 3: return {"is already approved and issued", "none", false};
    case 7: return {"is waiting for a phishing check", "none", false};
    case 8: return {"was previously cancelled in this order", nullptr, false};
    case 9: return {"was previously deleted from this order", nullptr, false};
    default: return {"is listed with a unknown status", "none", false};
  }
}

}  // namespace

void NoteLookupFailure(RunContext& ctx, const std::string& text, bool definite) {
  std::string& undecided = ctx.decisions.undecidedLookup;
  if (!definite && undecided.empty()) undecided = text;
}

void checkDetail(RunContext& ctx, const std::string& fqdn, const soap::VeltoOVSANDetail& detail) {
  const std::string key = platform::DnsKey(fqdn);
  if (platform::DnsKey(detail.VeltoOVSAN) != key) return;
  StatusRow row = statusRow(detail.VeltoOVSANStatus);
  logger::Log(logger::Info, "-", fqdn, row.message);
  if (row.action) ctx.decisions.actions[key] = row.action;
  if (row.issue) ctx.decisions.reqIssue = true;
}

}  // namespace reruzavazad
