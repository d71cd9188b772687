// The process's file-creation mask for one scope: set on construction and
// restored on destruction. Files that another user must read (the web
// server reads the certificates and the verification page) are written
// under a mask that lets them, whatever mask the program was started with.
#pragma once

#include <sys/types.h>

namespace platform {

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

// The mask in effect now (reading it means setting it, so it is set back).
mode_t CurrentUmask();

}  // namespace platform
