/*
 * Turns the run's action table into calls to the order service. Requests start from the same
 * credentials and order id, take on the names they concern where there are any, and go out through
 * SoapCall. The two that carry names filter the table first and answer ok without a call when
 * nothing is left.
 */
#include "soap/changes.h"

#include "config/config.h"
#include "logger/logger.h"
#include "soap/exchange.h"

namespace soap {

namespace {

// Reads the credentials at each call, so config::Conf must be filled before.
SoapRequest request(const std::string& orderid) {
  return SoapRequest{config::Conf.UserName, config::Conf.Password, orderid, {}};
}

// The answer when there was nothing to ask.
Answer nothingAsked() {
  Answer answer;
  answer.ok = true;
  return answer;
}

}  // namespace

Answer OrderSAN(const std::string& orderid, const Actions& actions, const Wildcards& wildcards) {
  std::vector<SANEntry> entries;
  for (const auto& [name, word] : actions) {
    // With a=ADDITION, b=verify and c=none only a is sent here, while VerifyMetaTag sends a and b.
    if (word == "none" || word == "verify") continue;
    const auto wildcard = wildcards.find(name);
    // A name missing from the table counts as no wildcard.
    entries.push_back({name, word, wildcard != wildcards.end() && wildcard->second});
  }
  if (entries.empty()) {
    logger::Log(logger::Info, "The current certificate does not need any updates");
    return nothingAsked();
  }
  logger::Log(logger::Info, "Requesting certificate update");
  SoapRequest data = request(orderid);
  data.SANEntry = std::move(entries);
  return SoapCall("ZepOrder", "orderSAN", data);
}

Answer VerifyMetaTag(const std::string& protocol, const std::string& orderid, const Actions& actions) {
  std::vector<SANVerification> entries;
  for (const auto& [name, word] : actions)
    if (word == "verify" || word == "ADDITION") entries.push_back({name, protocol});
  if (entries.empty()) {
    logger::Log(logger::Info, "There are no subject alternative names that need verification");
    return nothingAsked();
  }
  // The count must be read before the move below gives the list away.
  logger::Log(logger::Info, "Verifing domain control for", entries.size(), "name(s)");
  SoapRequest data = request(orderid);
  data.SANEntry = std::move(entries);
  return SoapCall("ZepOrder", "urlVerification", data);
}

// There is no table to filter, so every call reaches SoapCall.
Answer IssueOrder(const std::string& orderid) { return SoapCall("ZepOrder", "issueOrder", request(orderid)); }

Answer RenewOrder(const std::string& orderid) { return SoapCall("ZepOrder", "issueRenewal", request(orderid)); }

}  // namespace soap
