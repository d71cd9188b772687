// The metrics file: the setting metrics_file names a file that every
// reconciliation run (failed ones included) replaces atomically at its end,
// in the Prometheus text format that node_exporter's textfile collector
// reads. Empty or absent setting: no file.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "reruzavazad/delaydata.h"
#include "soap/model.h"

namespace reruzavazad {

struct MetricsInput {
  double now = 0;       // end of the run, seconds since the epoch
  int status = 0;       // the run's exit status
  std::optional<double> lastSuccess;  // end of the last run with status 0
  double duration = 0;  // seconds
  std::optional<std::time_t> certificateEnd;  // the installed certificate's end, if any
  size_t certificateNames = 0;
  size_t websitesListed = 0;
  size_t websitesAnswering = 0;
  std::optional<std::vector<soap::VeltoOVSANDetail>> orderNames;  // none when the order is not known
  DelayTable delay;     // the deletion delay as the run left it
};

// The deletion delay ends in the seventh consecutive run without the name:
// after `counted` such runs, the runs left until it is cancelled or deleted
// (in the last of them); at least 1.
int64_t RunsLeft(int64_t counted);
inline constexpr int64_t kDelayRuns = 7;

// The word of an order name's state number ("approved_issued" for 3);
// "unknown" outside the service's numbering.
const char* NameState(int64_t status);

// The file's text.
std::string MetricsText(const MetricsInput& input);

// The last success recorded in an earlier file's text, if any: a failed run
// carries it over.
std::optional<double> LastSuccess(const std::string& previous);

// Whether metrics_file can be used: empty, or an absolute path where a
// regular file is or none. The error names the setting.
std::expected<void, std::string> CheckMetricsSetting();

struct RunContext;

// Writes the file, through the run's gate, for the run that ends with
// `status`; false (after a Warning) when the file could not be written.
// Nothing is written, and true returned, when the setting is empty.
bool WriteMetrics(RunContext& ctx, int status);

}  // namespace reruzavazad
