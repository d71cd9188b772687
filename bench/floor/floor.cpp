// The floor of a reconciliation run: for every website name, one TCP
// connection to a fixed address, one TLS handshake with the name as server
// name indication and one path validation of the presented chain against a
// root bundle. Nothing else: no name lookup, no name checks, no order, no
// log. One client context and one root store for the whole loop.
//
//   bench_floor --roots CA.pem --address 127.0.0.1 --port 8443 --names FILE [--threads N]
//
// With --threads N (default 1), N threads take the websites in turn from the
// list, as many as the program keeps in handshake at once, and share the
// context and the root store.
//
// Prints "verified K of N" and exits 1 when a website failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

struct Args {
  std::string roots, address, namesFile;
  int port = 0;
  int threads = 1;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "bench_floor: %s\nusage: bench_floor --roots FILE --address IP --port N --names FILE [--threads N]\n", why);
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--roots") a.roots = value;
    else if (key == "--address") a.address = value;
    else if (key == "--port") a.port = std::atoi(value.c_str());
    else if (key == "--names") a.namesFile = value;
    else if (key == "--threads") a.threads = std::atoi(value.c_str());
    else usage(("unknown option " + key).c_str());
  }
  if (a.roots.empty() || a.address.empty() || a.port <= 0 || a.namesFile.empty()) usage("missing option");
  if (a.threads < 1 || a.threads > 256) usage("--threads is not a number from 1 to 256");
  return a;
}

int connectTo(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) usage("--address is not an IPv4 address");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One website: connect, hand-shake, validate. False on any failure.
bool probe(SSL_CTX* ctx, X509_STORE* roots, const Args& a, const std::string& name) {
  int fd = connectTo(a.address, a.port);
  if (fd < 0) return false;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  bool ok = ssl && SSL_set_fd(ssl.get(), fd) && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) &&
            SSL_connect(ssl.get()) == 1;
  STACK_OF(X509)* chain = ok ? SSL_get_peer_cert_chain(ssl.get()) : nullptr;
  if (chain && sk_X509_num(chain) > 0) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> vctx(X509_STORE_CTX_new());
    ok = vctx && X509_STORE_CTX_init(vctx.get(), roots, sk_X509_value(chain, 0), chain) == 1 &&
         X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER) == 1 &&
         X509_verify_cert(vctx.get()) == 1;
  } else {
    ok = false;
  }
  if (ssl) SSL_shutdown(ssl.get());
  ERR_clear_error();
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  std::vector<std::string> names;
  std::ifstream in(a.namesFile);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  std::unique_ptr<X509_STORE, StoreFree> roots(X509_STORE_new());
  if (!ctx || !roots || X509_STORE_load_file(roots.get(), a.roots.c_str()) != 1) {
    std::fprintf(stderr, "bench_floor: cannot load %s\n", a.roots.c_str());
    return 2;
  }
  // The handshake takes the chain as presented, like the program's probe.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  std::atomic<size_t> next{0}, verified{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < names.size();)
      if (probe(ctx.get(), roots.get(), a, names[i])) verified.fetch_add(1);
  };
  if (a.threads == 1) {
    work();
  } else {
    std::vector<std::thread> workers;
    for (int i = 0; i < a.threads && static_cast<size_t>(i) < names.size(); ++i) workers.emplace_back(work);
    for (auto& w : workers) w.join();
  }
  std::printf("verified %zu of %zu\n", verified.load(), names.size());
  return verified.load() == names.size() ? 0 : 1;
}
