// A LineReader over a text for tests and fuzz targets: the text goes into an
// anonymous memory file, read as the file `path` whose identity is `id`.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/lines.h"

namespace testutil {

inline platform::LineReader TextReader(const std::string& text, std::string path = "", platform::FileId id = {}) {
  int fd = memfd_create("rz-text", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return platform::LineReader(fd, std::move(path), id);
}

}  // namespace testutil
