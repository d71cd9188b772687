/*
 * Turns the outcome of a reconciliation run into Prometheus text and puts it in the file that the
 * metrics_file setting names. WriteMetrics gathers the figures from the run context, the installed
 * certificate and the delay table into a MetricsInput; MetricsText renders that through Family,
 * and the write goes through the run's gate. The file also serves as memory between runs:
 * LastSuccess reads the last success out of the old text, so that read must come before the new
 * text replaces it. A missing certificate, order or earlier success leaves its lines out instead
 * of showing a zero.
 */
#include "reruzavazad/metrics.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "platform/umask.h"
#include "reruzavazad/installed.h"
#include "layout/layout.h"
#include "reruzavazad/context.h"

namespace reruzavazad {

namespace {

// Also part of the key LastSuccess searches for: after a change here, a failed run no longer finds
// the success recorded under the old prefix.
constexpr std::string_view kPrefix = "reruzavazad_";
// The collector runs as its own user.
constexpr mode_t kMetricsMode = 0644;
// Clears only group and other write bits, so mode 0644 comes through whole; under a umask of 077
// it would shrink to 0600, and another user could not read the file.
constexpr mode_t kMetricsUmask = 022;

// The order service's name states, in its numbering.
constexpr const char* kStates[] = {
    "waiting_for_initiation", "waiting_for_verification", "approved_not_issued", "approved_issued",
    "suspended", "revoked", "replaced", "waiting_for_phishing_check", "cancelled", "deleted"};

// Fixed notation with three decimals, so 12.5 gives "12.500", while 3 gives "3.000" and is cut at
// the dot to "3". A value too long for the buffer gives an empty string.
std::string number(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  std::string out(buf, ec == std::errc() ? end : buf);
  // Whole numbers without a fraction; the format reads either.
  if (auto dot = out.find('.'); dot != std::string::npos && out.find_first_not_of('0', dot + 1) == std::string::npos)
    out.resize(dot);
  return out;
}

// A label value: backslash, double quote and line feed escaped.
std::string label(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    // The line feed is replaced by two characters, so the raw one must not be appended as well: it
    // would end the sample line early.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Appends to a string the caller owns, which must outlive it. The format wants a family's HELP and
// TYPE lines once, ahead of its samples, so head comes first and sample follows for each label
// set.
struct Family {
  std::string& out;
  void head(std::string_view name, std::string_view help) {
    out += "# HELP " + std::string(kPrefix) + std::string(name) + " " + std::string(help) + "\n";
    out += "# TYPE " + std::string(kPrefix) + std::string(name) + " gauge\n";
  }
  // The labels arrive already joined and escaped: order_names with status="3" and a value of 4
  // ends in order_names{status="3"} 4.
  void sample(std::string_view name, double value, const std::string& labels = "") {
    out += std::string(kPrefix) + std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " +
           number(value) + "\n";
  }
  void one(std::string_view name, std::string_view help, double value) {
    head(name, help);
    sample(name, value);
  }
};

void orderFamilies(Family& f, const std::vector<soap::VeltoOVSANDetail>& names) {
  std::map<int64_t, size_t> perStatus;
  for (int64_t s = 0; s < 10; ++s) perStatus[s] = 0;  // every state, so that alerts see zeros
  // A status outside 0 to 9 adds an entry of its own, which is then written with the state
  // "unknown" and its real number.
  for (const auto& detail : names) ++perStatus[detail.VeltoOVSANStatus];
  f.head("order_names", "Names of the order per state.");
  for (const auto& [status, count] : perStatus) {
    f.sample("order_names", static_cast<double>(count),
             "status=\"" + std::to_string(status) + "\",state=\"" + NameState(status) + "\"");
  }
}

}  // namespace

// With 2 runs counted, 7 - 2 leaves 5; with 9 counted the difference is -2 and the result is held
// at 1.
int64_t RunsLeft(int64_t counted) { return std::max<int64_t>(kDelayRuns - counted, 1); }

const char* NameState(int64_t status) { return status >= 0 && status < 10 ? kStates[status] : "unknown"; }

std::string MetricsText(const MetricsInput& in) {
  std::string out;
  Family f{out};
  f.one("last_run_timestamp_seconds", "End of the last reconciliation run, seconds since the epoch.", in.now);
  f.one("last_run_exit_status", "Exit status of the last reconciliation run; 0 when it did its job.", in.status);
  if (in.lastSuccess)
    f.one("last_success_timestamp_seconds", "End of the last reconciliation run that did its job.", *in.lastSuccess);
  f.one("run_duration_seconds", "Duration of the last reconciliation run.", in.duration);
  // The end date decides for both certificate families, so a count of 0 names is not shown when
  // there is no certificate.
  if (in.certificateEnd) {
    f.one("certificate_end_timestamp_seconds", "End of validity of the installed certificate.",
          static_cast<double>(*in.certificateEnd));
    f.one("certificate_names", "DNS names in the installed certificate.", static_cast<double>(in.certificateNames));
  }
  f.one("websites_listed", "Websites the source listed in the last run.", static_cast<double>(in.websitesListed));
  f.one("websites_answering", "Websites that completed the TLS handshake in the last run.",
        static_cast<double>(in.websitesAnswering));
  if (in.orderNames) orderFamilies(f, *in.orderNames);
  f.one("deletion_delay_names", "Names of the order in the deletion delay.", static_cast<double>(in.delay.size()));
  // The head is written only when samples follow; the count above is written even at 0.
  if (!in.delay.empty()) {
    f.head("deletion_delay_runs_left", "Runs without the name left before it is cancelled or deleted.");
    for (const auto& [name, count] : in.delay)
      f.sample("deletion_delay_runs_left", static_cast<double>(RunsLeft(count)),
               "name=\"" + label(name) + "\"");
  }
  return out;
}

std::optional<double> LastSuccess(const std::string& previous) {
  // The trailing space ends the metric name, so a longer name with the same beginning does not
  // match; the HELP and TYPE lines start with # and do not match either.
  const std::string key = std::string(kPrefix) + "last_success_timestamp_seconds ";
  for (size_t at = 0; at < previous.size();) {
    size_t end = previous.find('\n', at);
    // A last line without a line feed still counts; at then moves past the size and the loop ends.
    if (end == std::string::npos) end = previous.size();
    std::string_view line(previous.data() + at, end - at);
    if (line.starts_with(key)) {
      double value = 0;
      auto digits = line.substr(key.size());
      // A matching line whose value does not parse is passed over and the search goes on.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc()) return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::expected<void, std::string> CheckMetricsSetting() {
  const std::string path = platform::Setting("metrics_file");
  // Must precede the test of the first character, since front() needs a non-empty string.
  if (path.empty()) return {};
  // Relative to bin/, where the collector never looks.
  if (path.front() != '/') return std::unexpected("metrics_file is not an absolute path: " + path);
  if (auto usable = platform::RegularOrAbsent(path); !usable)
    return std::unexpected("metrics_file: " + usable.error().text);
  return {};
}

bool WriteMetrics(RunContext& ctx, int status) {
  const std::string path = platform::Setting("metrics_file");
  if (path.empty()) return true;
  if (auto usable = CheckMetricsSetting(); !usable) {
    logger::Log(logger::Warning, "Error writing metrics file:", usable.error());
    return false;
  }
  using Seconds = std::chrono::duration<double>;
  // Taken once, so that the timestamp and the duration refer to the same moment.
  const auto end = std::chrono::system_clock::now();
  const RunFigures& figures = ctx.outcome.figures;

  MetricsInput in;
  in.now = Seconds(end.time_since_epoch()).count();
  in.status = status;
  // With no readable earlier file the text is empty, LastSuccess finds nothing, and a failed run
  // writes no success line.
  in.lastSuccess = status == 0 ? std::optional(in.now) : LastSuccess(platform::ReadFile(path).value_or(""));
  // Without a recorded start the duration stays 0.
  if (figures.started) in.duration = Seconds(end - *figures.started).count();
  if (auto cert = ReadInstalled(figures.ip, false)) {
    in.certificateEnd = cert->notAfter;
    in.certificateNames = cert->names.size();
  }
  in.websitesListed = figures.websitesListed;
  in.websitesAnswering = figures.websitesAnswering;
  if (ctx.order.known) in.orderNames = ctx.order.Names();
  // A delay file that cannot be read or decoded leaves the table empty, which shows as 0 names in
  // the delay.
  if (auto data = platform::ReadFile(layout::DelayFile()))
    if (auto table = DecodeDelay(*data)) in.delay = std::move(*table);

  // Starts as true because the gate may only plan the change: the writer is then not called, and a
  // planned write counts as made.
  bool written = true;
  ctx.gate.Make(Change{"write", path, "every reconciliation run leaves its figures there"}, [&] {
    platform::UmaskScope readable(kMetricsUmask);
    if (auto done = platform::WriteFile(path, MetricsText(in), kMetricsMode); !done) {
      logger::Log(logger::Warning, "Error writing metrics file:", done.error().text);
      written = false;
    }
  });
  return written;
}

}  // namespace reruzavazad
