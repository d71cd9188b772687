#include "soap/exchange.h"

#include <map>
#include <string_view>

#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/https.h"
#include "platform/settings.h"
#include "soap/decode.h"

namespace soap {

namespace {

using platform::TemplateData;
using platform::TemplateList;

TemplateData flag(bool v) { return TemplateData(v ? "true" : "false"); }

TemplateList entries(const std::vector<SANEntry>& list) {
  TemplateList out;
  for (const auto& e : list) {
    TemplateData d;
    d.set("Name", e.Name);
    d.set("Operation", e.Operation);
    d.set("Wildcard", flag(e.Wildcard));
    out.push_back(d);
  }
  return out;
}

TemplateList entries(const std::vector<SANVerification>& list) {
  TemplateList out;
  for (const auto& e : list) {
    TemplateData d;
    d.set("Name", e.Name);
    d.set("Protocol", e.Protocol);
    out.push_back(d);
  }
  return out;
}

TemplateData dataOf(const SoapRequest& r) {
  TemplateData d;
  d.set("UserName", r.UserName);
  d.set("Password", r.Password);
  d.set("OrderID", r.OrderID);
  d.set("SANEntry", std::visit([](const auto& list) { return TemplateData(entries(list)); }, r.SANEntry));
  return d;
}

TemplateData dataOf(const config::Organization& o) {
  TemplateData d;
  d.set("Organization", o.Organization);
  d.set("OrganizationalUnit", o.OrganizationalUnit);
  d.set("AddressLine1", o.AddressLine1);
  d.set("AddressLine2", o.AddressLine2);
  d.set("AddressLine3", o.AddressLine3);
  d.set("Locality", o.Locality);
  d.set("StateOrProvince", o.StateOrProvince);
  d.set("PostalCode", o.PostalCode);
  d.set("Country", o.Country);
  d.set("Phone", o.Phone);
  return d;
}

TemplateData dataOf(const config::Contact& c) {
  TemplateData d;
  d.set("FirstName", c.FirstName);
  d.set("LastName", c.LastName);
  d.set("Phone", c.Phone);
  d.set("Email", c.Email);
  return d;
}

TemplateData dataOf(const orderOVRequest& r) {
  TemplateData conf;
  conf.set("UserName", r.Config.UserName);
  conf.set("Password", r.Config.Password);
  conf.set("Environment", r.Config.Environment);
  conf.set("Organization", dataOf(r.Config.Organization));
  conf.set("Contact", dataOf(r.Config.Contact));
  TemplateData d;
  d.set("Config", conf);
  d.set("Hostname", r.Hostname);
  d.set("ApproverEmail", r.ApproverEmail);
  d.set("CSR", r.CSR);
  return d;
}

// One warning per reported error; `field` is absent for faults. The texts
// are the service's and may quote the request, password included.
void soapErr(const std::string& soapCmd, const std::string& msg, const std::string& code, const std::string* field) {
  const std::string& password = config::Conf.Password;
  if (field)
    logger::Log(logger::Warning, soapCmd, "SOAP Error: [", MaskPassword(*field, password), "]", MaskPassword(msg, password),
                "(", MaskPassword(code, password), ")");
  else
    logger::Log(logger::Warning, soapCmd, "SOAP Error:", MaskPassword(msg, password), "(", MaskPassword(code, password), ")");
}

// The header of the answer's kind must not carry errors once it is stamped;
// then a fault must not be set.
bool checkAnswer(const std::string& cmdType, const std::string& soapCmd, const SoapXml& answer) {
  const Response& response = answer.Body.Command.Response;
  const ResponseHeader& header = cmdType == "ZepQuery" ? response.QueryResponseHeader : response.OrderResponseHeader;
  if (header.Timestamp && !header.Errors.empty()) {
    for (const Error& e : header.Errors) soapErr(soapCmd, e.ErrorMessage, std::to_string(e.ErrorCode), &e.ErrorField);
    return false;
  }
  const SoapFault& fault = answer.Body.Fault;
  if (!fault.Faultstring.empty()) {
    soapErr(soapCmd, fault.Faultstring, fault.Faultcode, nullptr);
    return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> RenderInstalled(const std::string& name, const std::string& text,
                                                        const platform::TemplateData& data) {
  auto out = platform::Render(name, text, data);
  if (out) return *out;
  if (out.error().kind == platform::TemplateFailure::Parse) logger::Fatal(out.error().text);
  return std::unexpected(out.error().text);
}

platform::TemplateData TemplateDataOf(const RequestData& data) {
  return std::visit([](const auto& record) { return dataOf(record); }, data);
}

namespace {

// The text of a Debug line, which goes nowhere unless the run is verbose:
// masking a whole order answer for nothing would cost a run with many names
// more than its own work.
std::string maskedIfShown(const std::string& text, const std::string& password) {
  return logger::Verbose ? MaskPassword(text, password) : std::string();
}

// The setting that holds an environment's host; empty for an unknown one.
std::string hostSettingKey(const std::string& environment) {
  static const std::map<std::string, std::string> hostSetting = {
      {"production", "production_host"}, {"testing", "testing_host"}, {"staging", "staging_host"}};
  const auto env = hostSetting.find(environment);
  return env == hostSetting.end() ? std::string() : env->second;
}

// Why there is no endpoint, and what the operator sets to get one.
std::string missingHost(const std::string& environment, const std::string& cmdType) {
  std::string text = "no address for the service " + cmdType + " in the environment \"" + environment + "\"";
  const std::string key = hostSettingKey(environment);
  if (key.empty()) return text + " (not one of production, testing, staging: run with -configure)";
  return text + ": set " + key + " = host or host:port in " + platform::SettingsFile;
}

}  // namespace

std::string ServerUrl(const std::string& environment, const std::string& cmdType) {
  const std::string key = hostSettingKey(environment);
  if (key.empty() || (cmdType != "ZepOrder" && cmdType != "ZepQuery")) return {};
  const std::string host = platform::Setting(key);
  if (host.empty()) return {};
  return "https://" + host + "/bb/ws/" + cmdType;
}

Answer SoapCall(const std::string& cmdType, const std::string& soapCmd, const RequestData& data) {
  const config::Config& conf = config::Conf;
  const std::string url = ServerUrl(conf.Environment, cmdType);

  // Without its template there is no request to send: an empty body would
  // only earn a fault that hides the cause.
  auto text = platform::ReadFile(layout::RequestTemplate(soapCmd));
  if (!text) {
    logger::Log(logger::Warning, soapCmd, "Template Error:", text.error().text);
    return {};
  }
  auto body = RenderInstalled(soapCmd, *text, TemplateDataOf(data));
  if (!body) {
    logger::Log(logger::Warning, soapCmd, "Template Error:", body.error());
    return {};
  }

  logger::Log(logger::Debug, "API Server:", url);
  logger::Log(logger::Debug, soapCmd, "API Request:", maskedIfShown(*body, conf.Password));

  std::expected<platform::HttpAnswer, std::string> answer =
      std::unexpected(missingHost(conf.Environment, cmdType));
  if (!url.empty()) answer = platform::Post(url, "text/xml", *body);
  if (!answer) {
    logger::Plain(soapCmd + " HTTP POST Error: " + answer.error());
    return {};
  }
  logger::Log(logger::Debug, soapCmd, "API Response:", maskedIfShown(answer->body, conf.Password));

  auto decoded = Decode(std::move(answer->body), soapCmd);
  if (!decoded) {
    // A cut-off answer is used as far as it was read; say why it broke off.
    std::string why = decoded.error();
    if (!answer->readError.empty()) why += " (" + answer->readError + ")";
    if (answer->status != 200) why += " (HTTP status " + std::to_string(answer->status) + ")";
    logger::Plain(soapCmd + " XML Error: " + MaskPassword(why, conf.Password));
    return {};
  }
  // An answer about another order is no answer to this request: its
  // certificate and names are not this order's.
  if (const auto* request = std::get_if<SoapRequest>(&data)) {
    if (auto same = CheckOrderId(*decoded, soapCmd, request->OrderID); !same) {
      logger::Plain(soapCmd + " XML Error: " + MaskPassword(same.error(), conf.Password));
      return {};
    }
  }
  if (!checkAnswer(cmdType, soapCmd, *decoded)) {
    // The service's verdict on the request, not a failed exchange.
    const Response& response = decoded->Body.Command.Response;
    const ResponseHeader& header = cmdType == "ZepQuery" ? response.QueryResponseHeader : response.OrderResponseHeader;
    Answer verdict;
    verdict.refused = header.Timestamp && !header.Errors.empty();
    return verdict;
  }
  return {true, std::move(*decoded), {}};
}

}  // namespace soap
