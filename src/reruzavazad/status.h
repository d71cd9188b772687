// The status mode (-status): what the installation holds and what the next
// runs will do, without changing anything. The installed certificate, the
// deletion delay as a table, the settings that matter and, with -orderid,
// the order's names from one order query. Human-readable, or JSON with
// -json.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "reruzavazad/options.h"

namespace reruzavazad {

// The report as the status prints it: for a terminal, every value from
// outside with its control characters and stray bytes escaped; or with
// `json` as ASCII-only JSON, characters beyond ASCII as \uXXXX and bytes
// that are not UTF-8 as \ufffd. Valid text whatever bytes it holds.
std::string ReportText(const nlohmann::ordered_json& report, bool json);

// Returns the exit status: 0, or 1 when a part could not be read (the
// report says which).
int Status(const Options& options);

}  // namespace reruzavazad
