// Entry of every invocation: options, logging switches, banner, then the mode.
#include <malloc.h>
#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "platform/https.h"
#include "platform/libcurl.h"
#include "reruzavazad/options.h"
#include "reruzavazad/run.h"

namespace {

int invoke(const std::vector<std::string>& args) {
  auto options = reruzavazad::ParseArgs(args);
  if (!options) {
    std::fputs(options.error().output.c_str(), stderr);
    return 2;
  }
  // Needs nothing of the installation: no configuration, lock or network.
  if (options->version) {
    std::printf("reruzavazad %s\n", logger::text(reruzavazad::kVersion).c_str());
    return 0;
  }
  // The HTTPS client's libraries and roots load beside the run's first
  // steps; the status report sends no request.
  if (!options->status) platform::libcurl::LoadAhead(platform::ReadRootsAhead);
  logger::Verbose = options->verbose;
  logger::Quiet = options->quiet;
  // The status report owns standard output; the log's console lines move aside.
  logger::ConsoleOnStderr = options->status;
  return reruzavazad::Run(*options);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its end (a website, the order service, the system
  // log) makes a write fail with an error, which every caller handles,
  // instead of ending the process without a word. A child process started
  // later must set SIGPIPE back to the default before it runs its program.
  std::signal(SIGPIPE, SIG_IGN);
  // A message that ends the run may come while probe workers still
  // hand-shake: OpenSSL must not tear down its tables under them at exit.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Blocks of 128 KiB and more (the bundle's text, the order's answer) are
  // mapped on their own and given back when freed. By default the first
  // such block freed raises that bound to its size, and every later answer
  // and bundle then stays in the heap once freed, beside the probing.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A message that cannot be sent (no system log) ends the invocation even
  // while the options are read, before any run began: its end comes out
  // here with its status. The end of a run is the run driver's.
  try {
    return invoke(std::vector<std::string>(argv, argv + argc));
  } catch (const logger::Ended& ended) {
    return ended.status;
  }
}
