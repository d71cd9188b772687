// Test driver of the order-service client: runs one client operation from
// the installation's bin directory with the configuration taken from the
// environment (RZ_USER, RZ_PASSWORD, RZ_ENVIRONMENT), so that the exchange
// can be driven end to end before and beside the run driver. Not installed.
//
//   soapcall [-v] get ORDERID IP
//   soapcall [-v] san ORDERID NAME=WORD[:wild]...
//   soapcall [-v] verify PROTOCOL ORDERID NAME=WORD...
//   soapcall [-v] issue|renew ORDERID
//   soapcall [-v] page METATAG
//   soapcall [-v] ov HOSTNAME EMAIL CSR
//
// Prints "ok true|false" and a summary of the answer on standard output.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"
#include "soap/changes.h"
#include "soap/exchange.h"
#include "soap/order.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void summary(bool ok, const soap::SoapXml& x) {
  const auto& r = x.Body.Command.Response;
  std::cout << "ok " << (ok ? "true" : "false") << "\n";
  std::cout << "query-timestamp " << (r.QueryResponseHeader.Timestamp ? "set" : "unset") << "\n";
  std::cout << "order-timestamp " << (r.OrderResponseHeader.Timestamp ? "set" : "unset") << "\n";
  std::cout << "errors " << r.QueryResponseHeader.Errors.size() + r.OrderResponseHeader.Errors.size() << "\n";
  std::cout << "orderid " << r.OrderID << "\n";
  std::cout << "metatag " << r.VeltoOVSANInfo.MetaTag << r.OrderDetail.VeltoOVSANInfo.MetaTag << "\n";
  std::cout << "domain " << r.OrderDetail.OrderInfo.DomainName << "\n";
  for (const auto& d : r.OrderDetail.VeltoOVSANInfo.VeltoOVSANDetail)
    std::cout << "name " << d.VeltoOVSAN << " " << d.VeltoOVSANStatus << "\n";
  std::cout << "cacerts " << r.OrderDetail.Fulfillment.CACertificates.CACertificate.size() << "\n";
}

// "name=WORD[:wild]" arguments into the two tables.
void tables(const std::vector<std::string>& args, soap::Actions& actions, soap::Wildcards& wildcards) {
  for (const auto& a : args) {
    const auto eq = a.find('=');
    std::string word = a.substr(eq + 1);
    const auto colon = word.find(':');
    if (colon != std::string::npos) {
      wildcards[a.substr(0, eq)] = word.substr(colon + 1) == "wild";
      word.resize(colon);
    }
    actions[a.substr(0, eq)] = word;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "-v") {
    logger::Verbose = true;
    args.erase(args.begin());
  }
  if (args.empty()) return 2;
  config::Conf.UserName = env("RZ_USER");
  config::Conf.Password = env("RZ_PASSWORD");
  config::Conf.Environment = env("RZ_ENVIRONMENT");
  const std::string op = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  soap::Actions actions;
  soap::Wildcards wildcards;

  if (op == "get" && rest.size() == 2) {
    auto a = soap::GetOrder(rest[0], rest[1]);
    summary(a.ok, a.response);
  } else if (op == "san" && !rest.empty()) {
    tables({rest.begin() + 1, rest.end()}, actions, wildcards);
    summary(true, soap::OrderSAN(rest[0], actions, wildcards));
  } else if (op == "verify" && rest.size() >= 2) {
    tables({rest.begin() + 2, rest.end()}, actions, wildcards);
    summary(true, soap::VerifyMetaTag(rest[0], rest[1], actions));
  } else if ((op == "issue" || op == "renew") && rest.size() == 1) {
    auto a = op == "issue" ? soap::IssueOrder(rest[0]) : soap::RenewOrder(rest[0]);
    summary(a.ok, a.response);
  } else if (op == "page" && rest.size() == 1) {
    std::cout << "ok " << (soap::SetMetaTag(rest[0]) ? "true" : "false") << "\n";
  } else if (op == "ov" && rest.size() == 3) {
    auto a = soap::SoapCall("ZepOrder", "orderOV", soap::orderOVRequest{config::Conf, rest[0], rest[1], rest[2]});
    summary(a.ok, a.response);
  } else {
    std::cerr << "soapcall: unknown operation or wrong arguments\n";
    return 2;
  }
  return 0;
}
