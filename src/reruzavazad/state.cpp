#include "reruzavazad/state.h"

namespace reruzavazad {

RunState State;

}  // namespace reruzavazad
