/*
 * Runs the operator's deploy hook and keeps the record of the certificate it was last run for.
 * HookArguments and HookLimit parse the two settings; CheckHookSettings uses them to test the
 * settings without starting anything, and RunDeployHook parses them again for the real run.
 * DeployOwed and RecordDeployed share one file that holds the certificate's digest. RunDeployHook
 * does not touch that file, so its caller has to call RecordDeployed once the hook is done.
 */
#include "reruzavazad/deploy.h"

#include <openssl/evp.h>

#include <charconv>
#include <filesystem>

#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "reruzavazad/installed.h"

namespace reruzavazad {

namespace {

// Enough for any hook's report; a runaway one is cut here.
constexpr size_t kHookOutputLimit = size_t{64} << 10;

// The hook runs from anywhere: it gets whole paths.
std::string absolute(const std::string& path) {
  // Resolved against the current working directory, with ".." removed by text alone: "../etc/a"
  // seen from /opt/x/bin becomes /opt/x/etc/a. If that fails, the path is passed on as it is.
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

// Logs one entry per line, skipping empty lines; a last line without a line end is logged too.
void logOutput(const std::string& output) {
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (end > at) logger::Log(logger::Info, "Deploy hook:", output.substr(at, end - at));
    at = end + 1;
  }
}

// The record's content: the SHA-256 of the certificate file in hex and a
// line end. Empty when the digest cannot be made, which no record matches.
std::string recordOf(const std::string& certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(certificate.data(), certificate.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out + "\n";
}

}  // namespace

// Splits the setting into words without a shell, so variables and wildcards stay as written. The
// text run "a b" "" # note gives three words: run, a b and an empty one.
std::expected<std::vector<std::string>, std::string> HookArguments(const std::string& setting) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < setting.size(); ++i) {
    const char c = setting[i];
    // A backslash escapes only a quote or another backslash, and only inside quotes; anywhere else
    // it is an ordinary character.
    if (quoted && c == '\\' && i + 1 < setting.size() && (setting[i + 1] == '"' || setting[i + 1] == '\\')) {
      word += setting[++i];
    } else if (c == '"') {
      quoted = !quoted;
      // Set even if nothing stands between the quotes, so that "" yields an empty argument instead
      // of vanishing.
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (!quoted && !inWord && c == '#') {
      // Reached only between words: the # in a#b belongs to the word.
      break;  // a note to the end of the line
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return std::unexpected("unclosed double quote in deploy_hook");
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::expected<std::chrono::seconds, std::string> HookLimit(const std::string& setting) {
  if (setting.empty()) return kDeployHookLimit;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), seconds);
  // A number beyond the clock's range must not wrap round to a limit that
  // kills the hook at once.
  const bool tooLong = ec == std::errc::result_out_of_range ? setting.front() != '-'
                                                            : ec == std::errc() && seconds > kMaxDeployHookLimit.count();
  // Twenty nines overflow the parse and count as too long; the same number with a minus sign does
  // not and falls to the next check.
  if (tooLong)
    return std::unexpected("deploy_hook_timeout is more than " + std::to_string(kMaxDeployHookLimit.count()) +
                           " seconds (a day): " + setting);
  // The `end` test catches trailing text: "30s" parses as 30 but stops before the s.
  if (ec != std::errc() || end != setting.data() + setting.size() || seconds < 1)
    return std::unexpected("deploy_hook_timeout is not a whole number of seconds from 1: " + setting);
  return std::chrono::seconds(seconds);
}

std::expected<void, std::string> CheckHookSettings() {
  if (auto args = HookArguments(platform::Setting("deploy_hook")); !args) return std::unexpected(args.error());
  if (auto limit = HookLimit(platform::Setting("deploy_hook_timeout")); !limit) return std::unexpected(limit.error());
  return {};
}

// True means that nothing is left to do: the hook succeeded or none is set.
bool RunDeployHook(const std::string& ip) {
  auto args = HookArguments(platform::Setting("deploy_hook"));
  if (!args) {
    logger::Log(logger::Warning, "Deploy hook not run:", args.error());
    return false;
  }
  // A setting that is blank or only a note has no words and counts as no hook.
  if (args->empty()) return true;
  auto limit = HookLimit(platform::Setting("deploy_hook_timeout"));
  if (!limit) {
    logger::Log(logger::Warning, "Deploy hook not run:", limit.error());
    return false;
  }
  // Copied before the erase, which leaves only the program's arguments in `args`.
  const std::string program = args->front();
  args->erase(args->begin());
  logger::Log(logger::Info, "Running deploy hook", program);
  auto run = platform::RunLimited(program, *args,
                                  {"RERUZAVAZAD_CERTIFICATE=" + absolute(CertificatePath(ip)),
                                   "RERUZAVAZAD_CHAIN=" + absolute(ChainPath(ip)),
                                   "RERUZAVAZAD_KEY=" + absolute(KeyPath(ip))},
                                  *limit, kHookOutputLimit);
  // Logged before the result is looked at, so the output of a failed hook is kept as well.
  logOutput(run.output);
  if (!run.ok()) {
    logger::Log(logger::Warning, "Deploy hook failed:", run.error);
    return false;
  }
  return true;
}

bool DeployOwed(const std::string& certificate) {
  const std::string record = recordOf(certificate);
  // An unreadable record file reads as "". Without the first test a failed digest, also empty,
  // would equal it and the hook would seem done.
  return record.empty() || platform::ReadFile(layout::DeployedFile()).value_or("") != record;
}

bool RecordDeployed(const std::string& certificate) {
  const std::string record = recordOf(certificate);
  // Nothing is written without a digest, since an empty record could not identify a certificate.
  if (record.empty()) {
    logger::Log(logger::Warning, "Deploy hook not recorded: no SHA-256 digest of the certificate");
    return false;
  }
  if (auto written = platform::WriteFile(layout::DeployedFile(), record, 0600); !written) {
    logger::Log(logger::Warning, "Deploy hook not recorded:", written.error().text);
    return false;
  }
  return true;
}

}  // namespace reruzavazad
