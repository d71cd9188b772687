// ordersim: the local stand-in for Corvane's order service, its DNS view and
// its download site. Start-up and shutdown live here: options, the CA, the
// three listeners, the ready line, and a clean stop on SIGTERM/SIGINT.
#include "dns.h"
#include "manage.h"
#include "pki.h"
#include "service.h"
#include "store.h"

#include <curl/curl.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace {

struct Options {
  std::filesystem::path state_dir;
  int https_port = 0;
  int dns_port = 0;
  int manage_port = 0;
};

const char* const kUsage =
    "usage: ordersim --state DIR [--https-port N] [--dns-port N] [--manage-port N]\n"
    "  Ports left out or 0 are chosen free; everything listens on 127.0.0.1.\n";

bool parse_port(const std::string& text, int& port) {
  try {
    std::size_t used = 0;
    port = std::stoi(text, &used);
    return used == text.size() && port >= 0 && port <= 65535;
  } catch (const std::exception&) {
    return false;
  }
}

bool parse_options(int argc, char** argv, Options& opt) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    bool ok = true;
    if (arg == "--state")
      opt.state_dir = value;
    else if (arg == "--https-port")
      ok = parse_port(value, opt.https_port);
    else if (arg == "--dns-port")
      ok = parse_port(value, opt.dns_port);
    else if (arg == "--manage-port")
      ok = parse_port(value, opt.manage_port);
    else
      ok = false;
    if (!ok) return false;
  }
  return argc % 2 == 1 && !opt.state_dir.empty();
}

// The HTTPS server presents the server certificate with the intermediate.
std::unique_ptr<httplib::SSLServer> https_server(const ordersim::pki::Authority& ca) {
  return std::make_unique<httplib::SSLServer>([&ca](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    return SSL_CTX_use_certificate(&ctx, ca.server.get()) == 1 &&
           SSL_CTX_add1_chain_cert(&ctx, ca.inter.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, ca.server_key.get()) == 1;
  });
}

int bind_port(httplib::Server& server, int port) {
  if (port == 0) return server.bind_to_any_port("127.0.0.1");
  return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

int fail(const std::string& message) {
  std::cerr << "ordersim: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, opt)) {
    std::cerr << kUsage;
    return 2;
  }
  // Block the stop signals in every thread; main waits for them below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  std::filesystem::create_directories(opt.state_dir, ec);
  opt.state_dir = std::filesystem::absolute(opt.state_dir);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto ca = ordersim::pki::load_or_create(opt.state_dir);
  if (!ca) return fail(ca.error());
  ordersim::Store store(opt.state_dir);
  if (std::string err; !store.load(err)) return fail(err);
  {
    std::lock_guard lock(store.mu);
    store.save();
  }

  ordersim::Service service(store, *ca);
  auto https = https_server(*ca);
  if (!https->is_valid()) return fail("cannot set up TLS with the server certificate");
  service.routes(*https);
  // Short keep-alive, so that an idle client connection does not delay a stop.
  https->set_keep_alive_timeout(1);
  // An answer goes out as a header write and a body write: with Nagle's
  // algorithm the body would wait for the client's delayed acknowledgement
  // of the header, 40 ms on every exchange.
  https->set_tcp_nodelay(true);
  httplib::Server manage;
  ordersim::manage::routes(manage, store, *ca);
  manage.set_keep_alive_timeout(1);
  manage.set_tcp_nodelay(true);
  ordersim::dns::Server dns;

  const int https_port = bind_port(*https, opt.https_port);
  const int manage_port = bind_port(manage, opt.manage_port);
  std::string dns_error;
  if (https_port < 0) return fail("cannot bind HTTPS port " + std::to_string(opt.https_port));
  if (manage_port < 0) return fail("cannot bind management port " + std::to_string(opt.manage_port));
  if (!dns.bind(opt.dns_port, dns_error)) return fail(dns_error);

  std::thread https_thread([&] { https->listen_after_bind(); });
  std::thread manage_thread([&] { manage.listen_after_bind(); });
  dns.start(store);

  std::cout << "{\"https\": " << https_port << ", \"dns\": " << dns.port() << ", \"manage\": " << manage_port
            << ", \"ca\": " << nlohmann::json(ca->ca_file.string()).dump() << "}" << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cerr << "ordersim: stopping on signal " << sig << "\n";
  service.stop();
  https->stop();
  manage.stop();
  dns.stop();
  https_thread.join();
  manage_thread.join();
  {
    std::lock_guard lock(store.mu);
    store.save();
  }
  curl_global_cleanup();
  return 0;
}
