#include "soap/initial.h"

#include <cctype>

#include "config/config.h"
#include "input/answers.h"
#include "input/input.h"
#include "keys/csr.h"
#include "logger/logger.h"
#include "platform/csrname.h"
#include "platform/files.h"
#include "platform/hostname.h"
#include "platform/resolver.h"
#include "platform/utf8.h"
#include "soap/exchange.h"

namespace soap {

namespace {

// A looked-up name is absolute ("web01.example.com."); the certificate's
// subject and the approver's address take it without its final dot.
std::string withoutFinalDot(std::string name) {
  if (name.ends_with('.')) name.pop_back();
  return name;
}

// A request made for another host name is sent as it is, and the certificate
// would be for that name: say so before the order goes out.
void warnOtherCommonName(const std::string& csrFile, const std::string& csr, const std::string& hostname) {
  auto made = platform::RequestCommonName(csr);
  // Host names are compared as DNS compares them: letter case aside.
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  if (!made || lower(*made) == lower(hostname)) return;
  logger::Log(logger::Warning, "The request " + csrFile + " was made for the common name \"" + *made +
                             "\", not for the host name \"" + hostname + "\"; the order is sent with it as it is");
}

// The two prompts, with the defaults built from the looked-up name: the
// approver's follows that name, not the host name answered.
struct Questions {
  input::Prompt hostname;
  input::Prompt approver;
};

Questions questions(const std::string& ip) {
  const std::string hostname = DefaultHostname(ip);
  return {{"Hostname", "", hostname},
          {"Approver Email (admin@.., administrator@.., hostmaster@.., webmaster@..)", "^.+@.+\\..+$",
           "administrator@" + hostname}};
}

}  // namespace

std::string DefaultHostname(const std::string& ip) {
  if (auto names = platform::LookupAddr(ip); names && !names->front().empty()) return withoutFinalDot(names->front());
  if (auto name = platform::HostName()) return withoutFinalDot(*name);
  return "";
}

InitialAnswers AskInitial(const std::string& ip) {
  const Questions q = questions(ip);
  InitialAnswers answers;
  answers.Hostname = input::GetRequired(q.hostname.name, q.hostname.format, q.hostname.current);
  answers.ApproverEmail = input::GetRequired(q.approver.name, q.approver.format, q.approver.current);
  return answers;
}

std::expected<InitialAnswers, std::string> InitialAnswersFrom(const std::string& ip, const std::string& path) {
  auto file = input::ReadAnswers(path, {"Hostname", "ApproverEmail"}, {});
  if (!file) return std::unexpected(file.error());
  const Questions q = questions(ip);
  auto hostname = input::Answer(*file, "Hostname", q.hostname);
  if (!hostname) return std::unexpected(hostname.error());
  auto approver = input::Answer(*file, "ApproverEmail", q.approver);
  if (!approver) return std::unexpected(approver.error());
  return InitialAnswers{*hostname, *approver};
}

Answer InitialOrder(const std::string& ip) { return PlaceInitialOrder(ip, AskInitial(ip)); }

Answer PlaceInitialOrder(const std::string& ip, const InitialAnswers& answers) {
  orderOVRequest request;
  request.Hostname = answers.Hostname;
  request.ApproverEmail = answers.ApproverEmail;
  request.Config = config::Conf;

  // A request file that exists is sent as it is, whatever name it was made
  // for; only a missing one is made, with a new key.
  const std::string csrFile = keys::CsrFile(ip);
  auto csr = platform::ReadFile(csrFile);
  if (!csr && csr.error().missing()) {
    keys::Create(request.Hostname, ip);
    csr = platform::ReadFile(csrFile);
  } else if (csr) {
    warnOtherCommonName(csrFile, *csr, request.Hostname);
  }
  if (!csr) logger::Fail("Please create a private key and CSR first.");
  request.CSR = std::string(platform::TrimSpace(*csr));
  return SoapCall("ZepOrder", "orderOV", request);
}

}  // namespace soap
