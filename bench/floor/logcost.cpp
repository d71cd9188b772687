// What the logger's connection per message costs: COUNT messages through
// logger::Log (a new system-log connection each, console off) against COUNT
// messages of the same text sent on one connection kept open.
//
//   bench_logcost SOCKET COUNT      (SOCKET: a datagram socket that reads)
//
// Prints the microseconds per message of each way.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logger/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

double microsPer(Clock::duration d, long count) {
  return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_logcost SOCKET COUNT\n", stderr);
    return 2;
  }
  std::string path = argv[1];
  long count = std::atol(argv[2]);
  setenv("RERUZAVAZAD_SYSLOG", path.c_str(), 1);
  logger::Quiet = true;
  const std::string message = "- site1.bench.test is already approved and issued";

  auto start = Clock::now();
  for (long i = 0; i < count; ++i) logger::Log(logger::Info, message);
  auto perMessage = Clock::now() - start;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bench_logcost: connect");
    return 1;
  }
  start = Clock::now();
  for (long i = 0; i < count; ++i) {
    std::string line = logger::SyslogLine(6, getpid(), std::time(nullptr), message);
    [[maybe_unused]] auto sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  }
  auto oneConnection = Clock::now() - start;
  close(fd);
  std::printf("%.2f %.2f\n", microsPer(perMessage, count), microsPer(oneConnection, count));
  return 0;
}
