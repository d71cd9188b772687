// The bounds of a reconciliation run for the operator's tools: BeginRun
// notes when it started; FinishRun runs the deploy hook when it has not yet
// succeeded for the installed certificate and writes the metrics file;
// EndedRun writes the metrics file of a run that an Error ended. Both
// through the run's gate.
#pragma once

#include <string>
#include <vector>

#include "reruzavazad/context.h"

namespace reruzavazad {

// Stops the run with an Error naming the first file of the installation that
// is a pipe, a device or a socket (the settings: anything but a regular
// file), before anything is read: no read or write of the run may wait on
// it. A directory in a file's place fails where the file is used, with an
// error that names it. `ip` is the -ip list, whose first address names the
// server's key and certificate.
void CheckInstallationFiles(const std::vector<std::string>& ip);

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
