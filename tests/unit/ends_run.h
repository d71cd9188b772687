// A call that ends the run, ended the way the run driver ends it: the
// process exits with the status the end carries. For death tests.
#pragma once

#include <cstdlib>

#include "logger/logger.h"

template <class F>
void EndsRun(F&& call) {
  try {
    call();
  } catch (const logger::Ended& ended) {
    std::exit(ended.status);
  }
}
