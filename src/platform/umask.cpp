/*
 * umask() installs a mask and returns the previous one, which is what gets restored.
 */
#include "platform/umask.h"

#include <sys/stat.h>

namespace platform {

UmaskScope::UmaskScope(mode_t mask) : saved_(umask(mask)) {}

UmaskScope::~UmaskScope() { umask(saved_); }

mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace platform
