// The run driver after the banner: chooses the one mode of this invocation
// and runs it. Holds the program version.
#pragma once

#include "reruzavazad/options.h"

namespace reruzavazad {

inline constexpr double kVersion = 0.26;

// Runs the mode the options and the installation call for; returns the exit
// status (fatal failures end the process through the logger instead).
int Run(const Options& options);

}  // namespace reruzavazad
