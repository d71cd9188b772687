#include "reruzavazad/status.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "config/config.h"
#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/dnsname.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "platform/utf8.h"
#include "reruzavazad/installed.h"
#include "reruzavazad/metrics.h"
#include "soap/order.h"

namespace reruzavazad {

namespace {

using nlohmann::ordered_json;

// The JSON text of the report, ASCII only: every character beyond ASCII as
// \uXXXX (C1 controls among them), and every byte that is not UTF-8 as
// U+FFFD, so that any bytes in a name, a certificate or a setting still give
// valid JSON and nothing that a terminal acts on.
std::string jsonText(const ordered_json& value, int indent = -1) {
  return value.dump(indent, ' ', true, ordered_json::error_handler_t::replace);
}

constexpr const char* kSettings[] = {"production_host", "testing_host", "staging_host", "download_host",
                                     "metrics_file", "deploy_hook", "deploy_hook_timeout"};

// The stems of the installed certificates: the -ip address's, or every
// "<stem>.pem" of the ssl directory beside its chain.
std::vector<std::string> certificateStems(const Options& options) {
  if (!options.ip.empty()) return {options.ip.front()};
  std::vector<std::string> stems;
  for (const auto& entry : platform::ListDirectory(layout::SslDir()).value_or(std::vector<std::string>{}))
    if (entry.ends_with(".pem") && !entry.ends_with("-ca.pem")) stems.push_back(entry.substr(0, entry.size() - 4));
  return stems;
}

std::string utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

ordered_json certificateReport(const std::string& stem) {
  auto cert = ReadInstalled(stem, true);
  if (!cert) return {{"path", CertificatePath(stem)}, {"error", cert.error()}};
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ordered_json out = {{"path", cert->path},
                      {"subject", cert->subject},
                      {"names", cert->names},
                      {"not_after", utc(cert->notAfter)},
                      // Whole days, rounded down: "0" is the last day.
                      {"days_left", (cert->notAfter - now) >= 0 ? (cert->notAfter - now) / 86400
                                                                 : -((now - cert->notAfter + 86399) / 86400)}};
  if (cert->matchesKey)
    out["key_matches"] = *cert->matchesKey;
  else
    out["key_error"] = cert->keyProblem;
  return out;
}

// What ends a name's delay: its state in the order decides, when known.
std::string endOfDelay(const std::string& name, const std::vector<soap::VeltoOVSANDetail>* names) {
  if (names)
    for (const auto& d : *names)
      if (platform::DnsKey(d.VeltoOVSAN) == platform::DnsKey(name))
        return d.VeltoOVSANStatus < 3 || d.VeltoOVSANStatus == 7 ? "cancel" : "delete";
  return "cancel or delete, by its state in the order";
}

// The deletion-delay table as the file holds it; an error text when it
// cannot be read, none when there is no file (no name in the delay).
std::expected<DelayTable, std::string> readDelay() {
  auto data = platform::ReadFile(layout::DelayFile());
  if (!data && data.error().missing()) return DelayTable{};
  if (!data) return std::unexpected(data.error().text);
  return DecodeDelay(*data);
}

ordered_json delayReport(const std::expected<DelayTable, std::string>& table,
                         const std::vector<soap::VeltoOVSANDetail>* names, bool& failed) {
  if (!table) {
    failed = true;
    return {{"error", table.error()}};
  }
  ordered_json out = ordered_json::array();
  for (const auto& [name, count] : *table)
    out.push_back({{"name", name}, {"runs_counted", count}, {"runs_left", RunsLeft(count)},
                   {"at_the_end", endOfDelay(name, names)}});
  return out;
}

ordered_json settingsReport(bool configured) {
  ordered_json out;
  out["environment"] = configured ? config::Conf.Environment : "";
  for (const char* key : kSettings) out[key] = platform::Setting(key);
  return out;
}

// One order query, no file written.
std::optional<soap::SoapXml> queryOrder(const Options& options, bool configured, ordered_json& report, bool& failed) {
  if (options.orderid.empty()) return std::nullopt;
  report["order"] = {{"id", options.orderid}};
  if (!configured) {
    report["order"]["error"] = "the installation is not configured";
    failed = true;
    return std::nullopt;
  }
  soap::Answer answer = soap::QueryOrder(options.orderid);
  if (!answer.ok) {
    report["order"]["error"] = "the order query failed (the log says why)";
    failed = true;
    return std::nullopt;
  }
  ordered_json names = ordered_json::array();
  for (const auto& d : answer.response.Body.Command.Response.OrderDetail.VeltoOVSANInfo.VeltoOVSANDetail)
    names.push_back({{"name", d.VeltoOVSAN}, {"status", d.VeltoOVSANStatus}, {"state", NameState(d.VeltoOVSANStatus)}});
  report["order"]["names"] = names;
  return answer.response;
}

// A value of the report as text for a terminal: names, subjects, settings
// and error texts come from outside, so their control characters and stray
// bytes are shown escaped.
std::string cell(const ordered_json& value) {
  return platform::Visible(value.is_string() ? value.get<std::string>() : jsonText(value));
}

std::string humanReport(const ordered_json& r) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  for (const auto& c : r["certificates"]) {
    line("Certificate " + cell(c["path"]));
    if (c.contains("error")) {
      line("  error: " + cell(c["error"]));
      continue;
    }
    line("  subject:   " + cell(c["subject"]));
    std::string names;
    for (const auto& n : c["names"]) names += (names.empty() ? "" : " ") + cell(n);
    line("  names:     " + names);
    line("  ends:      " + cell(c["not_after"]) + " (" + cell(c["days_left"]) + " days left)");
    line("  key:       " + (c.contains("key_matches") ? std::string(c["key_matches"].get<bool>() ? "matches" : "DOES NOT MATCH")
                                                      : "not checked: " + cell(c["key_error"])));
  }
  if (r["certificates"].empty()) line("Certificate: none installed");
  const auto& delay = r["deletion_delay"];
  if (delay.is_object()) {
    line("Deletion delay: " + cell(delay["error"]));
  } else if (delay.empty()) {
    line("Deletion delay: no name");
  } else {
    line("Deletion delay: " + std::to_string(delay.size()) + (delay.size() == 1 ? " name" : " names") +
         " (name, runs counted, runs left, at the end)");
    for (const auto& d : delay)
      line("  " + cell(d["name"]) + "\t" + cell(d["runs_counted"]) + "\t" + cell(d["runs_left"]) + "\t" +
           cell(d["at_the_end"]));
    // A run's own line names the count it found, before its own miss.
    line("  (runs counted: the runs in a row without the name, the last one included; that run's line"
         " \"deletion delay N\" named the count before it, one less)");
  }
  line("Settings:");
  for (const auto& [key, value] : r["settings"].items())
    line("  " + key + " = " + (cell(value).empty() ? "(not set)" : cell(value)));
  if (r.contains("order")) {
    const auto& o = r["order"];
    if (o.contains("error")) {
      line("Order " + cell(o["id"]) + ": " + cell(o["error"]));
    } else {
      line("Order " + cell(o["id"]) + ": " + std::to_string(o["names"].size()) + " names");
      for (const auto& n : o["names"]) line("  " + cell(n["name"]) + "\t" + cell(n["status"]) + "\t" + cell(n["state"]));
    }
  }
  return out;
}

}  // namespace

std::string ReportText(const nlohmann::ordered_json& report, bool json) {
  return json ? jsonText(report, 2) + "\n" : humanReport(report);
}

int Status(const Options& options) {
  // Shared: a status beside another status is fine, beside a run it is not,
  // as the run's files change under it. Held while the installation's files
  // are read, and given up before the order service is asked, so that a
  // slow service never keeps a run waiting.
  platform::FileLock lock(layout::LockFile());
  auto held = lock.AcquireShared();
  if (!held) logger::Fail("Error locking the installation:", held.error().text);
  if (!*held) logger::Fail("Another run is in progress on this installation");

  bool failed = false;
  const bool configured = config::CheckKey() && config::Read() && !config::Conf.UserName.empty();
  ordered_json report;
  report["certificates"] = ordered_json::array();
  for (const auto& stem : certificateStems(options)) report["certificates"].push_back(certificateReport(stem));
  const auto delay = readDelay();
  report["settings"] = settingsReport(configured);
  lock.Release();

  auto order = queryOrder(options, configured, report, failed);
  const auto* names = order ? &order->Body.Command.Response.OrderDetail.VeltoOVSANInfo.VeltoOVSANDetail : nullptr;
  // Keys in the order a reader meets them: certificate, delay, settings, order.
  ordered_json shown;
  shown["certificates"] = std::move(report["certificates"]);
  shown["deletion_delay"] = delayReport(delay, names, failed);
  shown["settings"] = std::move(report["settings"]);
  if (report.contains("order")) shown["order"] = std::move(report["order"]);
  report = std::move(shown);

  std::string text = ReportText(report, options.json);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return failed ? 1 : 0;
}

}  // namespace reruzavazad
