// The bounds of a reconciliation run for the operator's tools: BeginRun
// notes when it started; FinishRun runs the deploy hook when it has not yet
// succeeded for the installed certificate and writes the metrics file;
// EndedRun writes the metrics file of a run that an Error ended. Both
// through the run's gate.
#pragma once

#include <string>

#include "reruzavazad/context.h"

namespace reruzavazad {

// Called once the run's arguments are known to be usable, before the order
// query; `ip` is the first -ip address.
void BeginRun(RunContext& ctx, const std::string& ip);

// Called with the status the run ends with; returns the process's exit
// status, 1 when the deploy hook or the metrics file failed. Nothing is run
// or written when no run began.
int FinishRun(RunContext& ctx, int status);

// Called once when the run ended early (an Error, a stop) with `status`;
// writes the metrics file of a run that began and returns the status.
int EndedRun(RunContext& ctx, int status);

}  // namespace reruzavazad
