// Test driver of the initial-order request, which no run sends yet: loads the
// configuration of the installation whose bin directory is the working
// directory and sends one orderOV exchange with it. Not installed.
//
//   orderov_driver HOSTNAME EMAIL CSR
//
// Prints "ok true" or "ok false" on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "soap/exchange.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3) {
    std::fputs("usage: orderov_driver HOSTNAME EMAIL CSR\n", stderr);
    return 2;
  }
  if (auto read = config::Read(); !read) {
    std::fprintf(stderr, "orderov_driver: %s\n", read.error().c_str());
    return 2;
  }
  auto answer = soap::SoapCall("ZepOrder", "orderOV", soap::orderOVRequest{config::Conf, args[0], args[1], args[2]});
  std::printf("ok %s\n", answer.ok ? "true" : "false");
  return 0;
}
