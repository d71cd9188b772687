// One exchange with the order service: a request template of the
// installation (../lib/soap/<operation>.xml) filled with a request record,
// posted over HTTPS, the answer decoded and its header and fault checked.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "platform/templates.h"
#include "soap/mask.h"
#include "soap/model.h"
#include "soap/order.h"

namespace soap {

// An "orderSAN" entry: a name, its action word and whether it came from a
// wildcard name.
struct SANEntry {
  std::string Name;
  std::string Operation;
  bool Wildcard = false;
};

// A "urlVerification" entry; its element is named SANEntry too.
struct SANVerification {
  std::string Name;
  std::string Protocol;
};

// The record of every operation but "orderOV". The templates see the list of
// the operation's entry shape as SANEntry (empty for the others).
struct SoapRequest {
  std::string UserName;
  std::string Password;
  std::string OrderID;
  std::variant<std::vector<soap::SANEntry>, std::vector<SANVerification>> SANEntry;
};

// The record of "orderOV": the whole configuration and the new order's data.
struct orderOVRequest {
  config::Config Config;
  std::string Hostname;
  std::string ApproverEmail;
  std::string CSR;
};

using RequestData = std::variant<SoapRequest, orderOVRequest>;

// The records as the templates see them: fields by name, booleans as the
// words "true" and "false".
platform::TemplateData TemplateDataOf(const RequestData& data);

// platform::Render for the installed templates (requests, the verification
// page): a template that does not parse means a broken installation, so
// that ends the run with the parse error on standard error; an execution
// failure comes back as its text.
std::expected<std::string, std::string> RenderInstalled(const std::string& name, const std::string& text,
                                                        const platform::TemplateData& data);

// The endpoint of a service ("ZepOrder", "ZepQuery") in an environment
// ("production", "testing", "staging"); empty when either is unknown or the
// environment's host is not set.
std::string ServerUrl(const std::string& environment, const std::string& cmdType);

// Performs one exchange and reports every problem itself (warnings, debug
// lines, and the "HTTP POST Error:" / "XML Error:" lines on standard error).
// Not ok comes with the empty response.
Answer SoapCall(const std::string& cmdType, const std::string& soapCmd, const RequestData& data);

}  // namespace soap
