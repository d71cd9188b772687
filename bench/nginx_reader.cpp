// Reading a large Nginx configuration: 10,000 server blocks in 1,000 files
// included from one main file, against the time `cat` takes to read the same
// bytes. The reader should stay within a few times that: no quadratic
// merging of sections, no file read twice.
//
//   build/bench/bench_nginx_reader [runs]      (default 5; the best run counts)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "platform/process.h"
#include "source/nginx_config.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 1000;
// Multiplied by kFiles this gives the 10,000 server blocks that main demands of the reader, so the
// check follows when either constant changes.
constexpr int kBlocksPerFile = 10;

// Paths are kept as strings in files because that list is handed to cat unchanged as its
// arguments.
struct Layout {
  fs::path main;
  std::vector<std::string> files;  // every file, the main one first
  size_t bytes = 0;
};

// One server block whose text depends on n alone. The nested locations, the trailing comment and
// the repeated listen give the parser more than flat directives to handle.
std::string block(int n) {
  std::string name = "site" + std::to_string(n) + ".example";
  return "server {\n"
         "    listen 443 ssl http2;\n"
         "    listen [::]:443 ssl http2;\n"
         "    server_name " + name + " www." + name + ";\n"
         "    ssl_certificate /etc/ssl/" + name + ".pem; # the website's own\n"
         "    ssl_certificate_key /etc/ssl/" + name + ".key;\n"
         "    root /var/www/" + name + ";\n"
         "    location / {\n"
         "        try_files $uri $uri/ =404;\n"
         "    }\n"
         "    location ~ \\.php$ {\n"
         "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
         "        fastcgi_pass unix:/run/php/php-fpm.sock;\n"
         "    }\n"
         "}\n";
}

Layout generate(const fs::path& dir) {
  Layout out;
  fs::create_directories(dir / "sites");
  out.main = dir / "nginx.conf";
  // The temporary stream is closed at the end of this statement, so the size taken below covers
  // the whole file.
  std::ofstream(out.main) << "user www-data;\nevents {\n    worker_connections 768;\n}\nhttp {\n"
                             "    sendfile on;\n    include " << (dir / "sites").string() << "/*.conf;\n}\n";
  out.files.push_back(out.main.string());
  for (int f = 0; f < kFiles; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "site%04d.conf", f);
    fs::path path = dir / "sites" / name;
    std::ofstream file(path);
    // Numbers run on across files: file 2, block 3 is site23.example, and the last is
    // site9999.example, so no name occurs twice.
    for (int b = 0; b < kBlocksPerFile; ++b) file << block(f * kBlocksPerFile + b);
    file.close();
    out.files.push_back(path.string());
  }
  for (const auto& f : out.files) out.bytes += fs::file_size(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number reads as 0 and is raised to 1, so the work is timed at least
  // once.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The process id keeps benchmarks running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("rz-bench-nginx-" + std::to_string(getpid()));
  Layout layout = generate(dir);

  size_t servers = 0;
  Times reader = best(runs, [&] {
    // The run's own reading: a file it cannot read ends the process.
    source::configSection root = source::ReadConfig(layout.main.string()).root;
    const auto* http = root.find("http");
    // A missing or plain http entry leaves the list null and the count 0, which fails the check
    // after the timing.
    const auto* list = http && !http->empty() && http->front().isSection() ? http->front().section->find("server") : nullptr;
    servers = list ? list->size() : 0;
  });
  std::string failure;
  Times cat = best(runs, [&] {
    auto run = platform::RunProgram("cat", layout.files);
    if (!run.ok()) failure = run.error;
  });
  // Removed before the check so that the error exit cleans up too; the byte count printed later
  // was taken in generate.
  fs::remove_all(dir);
  if (!failure.empty() || servers != static_cast<size_t>(kFiles * kBlocksPerFile)) {
    std::fprintf(stderr, "bench_nginx_reader: %s (server blocks read: %zu)\n",
                 failure.empty() ? "wrong result" : failure.c_str(), servers);
    return 1;
  }
  std::printf("nginx reader: %zu server blocks in %d included files, %.1f MB\n", servers, kFiles,
              layout.bytes / 1e6);
  std::printf("          wall ms    cpu ms   (best of %d)\n", runs);
  std::printf("  reader %8.1f  %8.1f\n", reader.wall * 1e3, reader.cpu * 1e3);
  std::printf("  cat    %8.1f  %8.1f\n", cat.wall * 1e3, cat.cpu * 1e3);
  // Wall and processor bests are kept separately and may stem from different runs. A reader at 30
  // ms against cat at 10 ms prints 3.0.
  std::printf("  ratio  %8.1f  %8.1f\n", reader.wall / cat.wall, reader.cpu / cat.cpu);
  return 0;
}
