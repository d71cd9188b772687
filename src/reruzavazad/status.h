// The status mode (-status): what the installation holds and what the next
// runs will do, without changing anything. The installed certificate, the
// deletion delay as a table, the settings that matter and, with -orderid,
// the order's names from one order query. Human-readable, or JSON with
// -json.
#pragma once

#include "reruzavazad/options.h"

namespace reruzavazad {

// Returns the exit status: 0, or 1 when a part could not be read (the
// report says which).
int Status(const Options& options);

}  // namespace reruzavazad
