// Test driver of the website probe and the name checks: probes the websites
// given on the command line through the run's own probing (ProbeWebsites),
// then prints the run's tables.
//
//   probe_driver [-port N] [-ip ADDR]... [-roots PEMFILE] [-order-cert PEMFILE]
//                [-domain NAME] [-detail NAME=STATUS]... [-wildcard NAME=true|false]...
//                [-modulus-hash PEMFILE] SITE...
//
// -roots loads the trusted roots (none when absent); -order-cert sets the key
// hash of the order's certificate; -domain and -detail fill the order's domain
// name and name list; -wildcard presets the wildcard table. -modulus-hash
// prints the key hash of a certificate and stops. After the probes, lines
// "action NAME WORD", "wildcard NAME true|false" and "reqIssue true|false"
// follow on standard output.
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/resolver.h"
#include "reruzavazad/handshakes.h"
#include "reruzavazad/probe.h"
#include "reruzavazad/context.h"

using namespace reruzavazad;

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "probe_driver: " << text << "\n";
  std::exit(64);
}

std::string readFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) fail(data.error().text);
  return *data;
}

std::vector<X509*> readCerts(const std::string& path) {
  std::string pem = readFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<X509*> certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  return certs;
}

std::pair<std::string, std::string> split(const std::string& arg) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos) fail("expected NAME=VALUE, got " + arg);
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::unique_ptr<Gate> gate = ChooseGate(false);
  RunContext ctx(options, *gate);
  int64_t port = 443;
  std::vector<std::string> sites;
  ctx.rootStore.reset(X509_STORE_new());
  auto& detail = ctx.order.answer.Body.Command.Response.OrderDetail;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-port") {
      port = std::stoll(value());
    } else if (arg == "-ip") {
      options.ip.list.push_back(value());
    } else if (arg == "-roots") {
      for (X509* cert : readCerts(value())) {
        X509_STORE_add_cert(ctx.rootStore.get(), cert);
        X509_free(cert);
      }
    } else if (arg == "-order-cert" || arg == "-modulus-hash") {
      auto certs = readCerts(value());
      if (certs.empty()) fail("no certificate in " + std::string(argv[i]));
      ctx.order.keyHash = getModulusHash(certs.front());
      for (X509* cert : certs) X509_free(cert);
      if (arg == "-modulus-hash") {
        std::cout << ctx.order.keyHash << "\n";
        return 0;
      }
    } else if (arg == "-domain") {
      detail.OrderInfo.DomainName = value();
    } else if (arg == "-detail") {
      auto [name, status] = split(value());
      soap::VeltoOVSANDetail entry;
      entry.VeltoOVSAN = name;
      entry.VeltoOVSANStatus = std::stoll(status);
      detail.VeltoOVSANInfo.VeltoOVSANDetail.push_back(entry);
    } else if (arg == "-wildcard") {
      auto [name, flag] = split(value());
      ctx.decisions.wildcards[name] = flag == "true";
    } else {
      sites.push_back(arg);
    }
  }
  // As a run: the DNS answers shared for the length of the probing.
  options.port = port;
  ctx.probing.answers.emplace();
  ProbeWebsites(ctx, sites);
  for (const auto& [name, word] : ctx.decisions.actions) std::cout << "action " << name << " " << word << "\n";
  for (const auto& [name, flag] : ctx.decisions.wildcards)
    std::cout << "wildcard " << name << " " << (flag ? "true" : "false") << "\n";
  std::cout << "reqIssue " << (ctx.decisions.reqIssue ? "true" : "false") << "\n";
  return 0;
}
