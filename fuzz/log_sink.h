// A system-log socket for the fuzz targets whose code logs (a notice of the
// option parser): the logger needs a listener, and this one reads and drops
// every message so that no send ever waits.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

inline void StartLogSink() {
  static const bool started = [] {
    std::string path = "/tmp/rz-fuzz-log-" + std::to_string(getpid()) + ".sock";
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("log sink");
      std::abort();
    }
    setenv("RERUZAVAZAD_SYSLOG", path.c_str(), 1);
    std::thread([fd] {
      char buf[65536];
      for (;;) (void)recv(fd, buf, sizeof buf, 0);
    }).detach();
    std::atexit([] { unlink(("/tmp/rz-fuzz-log-" + std::to_string(getpid()) + ".sock").c_str()); });
    return true;
  }();
  (void)started;
}
