#include "reruzavazad/run.h"

namespace reruzavazad {

int Run(const Options&) { return 0; }

}  // namespace reruzavazad
