/*
 * Asks the download site over HTTPS for a small JSON description, compares its version with the
 * caller's, and in a second step fetches, verifies and installs the archive. Check leaves the site
 * and the decoded description in two variables that outlive the call; Upgrade builds its address
 * from the one and takes the expected digest from the other, so Check has to run first. Check
 * reports trouble as a line and false, while Upgrade ends the process.
 */
#include "update/update.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "platform/digest.h"
#include "platform/https.h"
#include "platform/settings.h"
#include "update/install.h"

namespace update {

updateInfo info;

namespace {

using json = nlohmann::json;

// The download site of the last Check, so that Upgrade asks the same one.
std::string site;

// nlohmann's tree builder, keeping the parser's message instead of throwing it.
struct FirstValue : nlohmann::detail::json_sax_dom_parser<json> {
  using json_sax_dom_parser::json_sax_dom_parser;
  std::string error;
  // A template, because the parser hands over exceptions of more than one type. Returning false
  // stops the parse and makes sax_parse return false, after which DecodeInfo picks up the kept
  // message.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error = ex.what();
    return false;
  }
};

// The size check comes first because the loop indexes `b` by the length of `a`. The casts keep
// bytes above 127 from reaching tolower as negative values, which is undefined.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// InstallArchive takes this as the bin directory and unpacks into its parent: run in /opt/x/bin,
// an update lands in /opt/x.
std::string workingDirectory() {
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) logger::Fatal(std::string("Error determining the working directory: ") + std::strerror(errno));
  return buf;
}

}  // namespace

std::expected<void, std::string> DecodeInfo(const std::string& body, updateInfo& into) {
  json value;
  FirstValue sax(value, false);
  // Not strict: what follows the first value is never looked at.
  if (!json::sax_parse(body, &sax, json::input_format_t::json, false))
    return std::unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  if (!value.is_object()) return std::unexpected("the description is " + std::string(value.type_name()) + ", not an object");
  // Filled as a copy, so that a bad member leaves `into` whole: {"Sha1": "ab", "Version": "2"}
  // fails at Version and the new Sha1 is dropped too.
  updateInfo decoded = into;
  for (const auto& [name, member] : value.items()) {
    if (member.is_null()) continue;
    if (sameIgnoringCase(name, "Version")) {
      if (!member.is_number()) return std::unexpected("member \"" + name + "\" is " + member.type_name() + ", not a number");
      decoded.Version = member.get<double>();
    } else if (sameIgnoringCase(name, "Sha1")) {
      if (!member.is_string()) return std::unexpected("member \"" + name + "\" is " + member.type_name() + ", not a string");
      decoded.Sha1 = member.get<std::string>();
    }
  }
  into = decoded;
  return {};
}

bool Check(double version) {
  site = platform::Setting("download_host");
  if (site.empty()) {
    // A scheduler mails whatever reaches standard error: say nothing there.
    logger::Log(logger::Debug, "No download_host in", platform::SettingsFile + std::string(", not checking for updates"));
    return false;
  }
  platform::RequestOptions options{.followRedirects = true, .environmentProxy = true,
                                   .totalTimeoutSeconds = kDescriptionTimeoutSeconds};
  auto answer = platform::Get("https://" + site + kDescriptionPath, options);
  if (!answer) {
    logger::Plain("Error retrieving update information: " + answer.error());
    return false;
  }
  // A body cut short is what fails to decode.
  auto decoded = answer->readError.empty() ? DecodeInfo(answer->body, info)
                                           : std::expected<void, std::string>(std::unexpected(answer->readError));
  if (!decoded) {
    logger::Plain("Error decoding update information: " + decoded.error());
    return false;
  }
  // An equal version is no update: 1.5 announced to a running 1.5 gives false, though `info`
  // already holds the new description.
  if (info.Version <= version) return false;
  logger::Plain("There is a new version availible: " + logger::text(info.Version));
  return true;
}

void Upgrade() {
  platform::RequestOptions options{.followRedirects = true, .environmentProxy = true,
                                   .totalTimeoutSeconds = kArchiveTimeoutSeconds, .maxBytes = kMaxArchiveBytes};
  auto answer = platform::Get("https://" + site + kArchivePath, options);
  // The lines below use `answer` unchecked, relying on Fatal not to return.
  if (!answer) logger::Fatal("Error retrieving update: " + answer.error());
  // Whatever the status: an error page, or a body cut short, fails the digest.
  if (platform::Sha1Hex(answer->body) != info.Sha1) logger::Fatal("Integrity check of update file failed");
  if (auto done = InstallArchive(answer->body, workingDirectory()); !done) logger::Fatal(done.error());
}

}  // namespace update
