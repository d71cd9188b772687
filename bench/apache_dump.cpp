// Reading Apache's virtual-host dump: 10,000 name-based virtual hosts on the
// server's address, against the time `cat` takes to read the same bytes.
// Two figures: the dump read for an address it does not list (every line is
// looked at, nothing is logged), and for the server's address, where every
// name gives its "Adding check for" message to the system log (here the
// socket of the fuzz targets, which reads and drops them).
//
//   build/bench/bench_apache_dump [runs]      (default 5; the best run counts)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/timing.h"
#include "fuzz/log_sink.h"
#include "logger/logger.h"
#include "platform/process.h"
#include "source/apache.h"

namespace fs = std::filesystem;

namespace {

constexpr int kHosts = 10000;

std::string dump() {
  std::string out = "VirtualHost configuration:\n192.0.2.10:443         is a NameVirtualHost\n"
                    "         default server site1.example (/etc/apache2/sites-enabled/site1.conf:1)\n";
  for (int n = 1; n <= kHosts; ++n) {
    std::string name = "site" + std::to_string(n) + ".example";
    out += "         port 443 namevhost " + name + " (/etc/apache2/sites-enabled/" + name + ".conf:1)\n";
    out += "                 alias www." + name + "\n";
  }
  out += "*:80                   is a NameVirtualHost\n"
         "         default server site1.example (/etc/apache2/sites-enabled/site1.conf:20)\n";
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path dir = fs::temp_directory_path() / ("rz-bench-apache-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "dump.txt";
  std::ofstream(file) << dump();
  StartLogSink();
  logger::Quiet = true;

  size_t none = 1, names = 0;
  Times scan = best(runs, [&] { none = source::ApacheNames(readFile(file), "192.0.2.99", 443).size(); });
  Times logged = best(runs, [&] { names = source::ApacheNames(readFile(file), "192.0.2.10", 443).size(); });
  std::string failure;
  Times cat = best(runs, [&] {
    auto run = platform::RunProgram("cat", {file.string()});
    if (!run.ok()) failure = run.error;
  });
  size_t bytes = fs::file_size(file);
  fs::remove_all(dir);
  if (!failure.empty() || none != 0 || names != static_cast<size_t>(kHosts)) {
    std::fprintf(stderr, "bench_apache_dump: %s (names read: %zu)\n", failure.empty() ? "wrong result" : failure.c_str(),
                 names);
    return 1;
  }
  std::printf("apache dump: %d virtual hosts, %.1f MB\n", kHosts, bytes / 1e6);
  std::printf("          wall ms    cpu ms   (best of %d)\n", runs);
  std::printf("  scan   %8.1f  %8.1f\n", scan.wall * 1e3, scan.cpu * 1e3);
  std::printf("  logged %8.1f  %8.1f\n", logged.wall * 1e3, logged.cpu * 1e3);
  std::printf("  cat    %8.1f  %8.1f\n", cat.wall * 1e3, cat.cpu * 1e3);
  return 0;
}
