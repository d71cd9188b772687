// The run driver after the banner: chooses the one mode of this invocation
// and runs it. Holds the program version.
#pragma once

#include "reruzavazad/options.h"

namespace reruzavazad {

inline constexpr double kVersion = 0.26;

// Exit statuses a scheduler acts on: a run that did not do its job, and an
// invocation that cannot work (as option errors do).
inline constexpr int kRunFailed = 1;
inline constexpr int kInvocationError = 2;

// Runs the mode the options and the installation call for; returns the exit
// status, the end of a reconciliation run (deploy hook, metrics) run once;
// a run an Error ends exits the process from here with its status.
int Run(const Options& options);

}  // namespace reruzavazad
