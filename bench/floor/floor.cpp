// The floor of a reconciliation run: for every website name, one TCP
// connection to a fixed address, one TLS handshake with the name as server
// name indication and one path validation of the presented chain against a
// root bundle. Nothing else: no name lookup, no name checks, no order, no
// log. One client context and one root store for the whole loop.
//
//   bench_floor --roots CA.pem --address 127.0.0.1 --port 8443 --names FILE [--threads N]
//               [--order URL --request FILE --order-ca CA.pem [--order-client openssl|libcurl]]
//
// With --threads N (default 1), N threads take the websites in turn from the
// list, as many as the program keeps in handshake at once, and share the
// context and the root store.
//
// With --order, one more thread asks the order service meanwhile, as a run
// must: it POSTs the bytes of FILE (a run's own request) over TLS to URL
// (https://IP:PORT/PATH), verifying the service's certificate against
// --order-ca, and reads the whole answer. A failed query fails the floor.
// With --order-client libcurl the same query goes through the system's
// libcurl instead of a few lines over OpenSSL: loaded with dlopen on that
// thread as the program loads it, the peer and its host name verified
// against --order-ca. That floor costs what the program's HTTPS client
// costs; the plain one, what the query itself needs.
//
// Prints "verified K of N" and exits 1 when a website failed.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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
  std::string orderUrl, requestFile, orderCa;
  bool libcurl = false;  // --order-client libcurl
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "bench_floor: %s\nusage: bench_floor --roots FILE --address IP --port N --names FILE [--threads N]\n"
               "                   [--order URL --request FILE --order-ca FILE [--order-client openssl|libcurl]]\n",
               why);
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
    else if (key == "--order") a.orderUrl = value;
    else if (key == "--request") a.requestFile = value;
    else if (key == "--order-ca") a.orderCa = value;
    else if (key == "--order-client" && (value == "openssl" || value == "libcurl")) a.libcurl = value == "libcurl";
    else usage(("unknown option " + key).c_str());
  }
  if (a.roots.empty() || a.address.empty() || a.port <= 0 || a.namesFile.empty()) usage("missing option");
  if (a.threads < 1 || a.threads > 256) usage("--threads is not a number from 1 to 256");
  if (!a.orderUrl.empty() && (a.requestFile.empty() || a.orderCa.empty()))
    usage("--order needs --request and --order-ca");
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

// Everything of a file; false when it cannot be read.
bool readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The order query through libcurl, loaded here as the program loads it
// (every symbol bound at once, kept to itself). Empty on success, else why
// it failed.
std::string askOrderThroughLibcurl(const Args& a, const std::string& body) {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::string("libcurl.so.4 could not be loaded: ") + dlerror();
  struct {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) setopt;
    decltype(&::curl_easy_perform) perform;
    decltype(&::curl_easy_getinfo) getinfo;
    decltype(&::curl_easy_cleanup) cleanup;
    decltype(&::curl_easy_strerror) strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
  } curl{};
  const std::pair<void**, const char*> symbols[] = {
      {reinterpret_cast<void**>(&curl.global_init), "curl_global_init"},
      {reinterpret_cast<void**>(&curl.easy_init), "curl_easy_init"},
      {reinterpret_cast<void**>(&curl.setopt), "curl_easy_setopt"},
      {reinterpret_cast<void**>(&curl.perform), "curl_easy_perform"},
      {reinterpret_cast<void**>(&curl.getinfo), "curl_easy_getinfo"},
      {reinterpret_cast<void**>(&curl.cleanup), "curl_easy_cleanup"},
      {reinterpret_cast<void**>(&curl.strerror), "curl_easy_strerror"},
      {reinterpret_cast<void**>(&curl.slist_append), "curl_slist_append"},
      {reinterpret_cast<void**>(&curl.slist_free_all), "curl_slist_free_all"}};
  for (const auto& [slot, name] : symbols)
    if (!(*slot = dlsym(lib, name))) return std::string("libcurl.so.4 lacks ") + name;
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "libcurl could not be initialised";
  CURL* h = curl.easy_init();
  if (!h) return "curl_easy_init failed";
  std::string answer;
  auto collect = +[](char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  };
  curl_slist* headers = curl.slist_append(curl.slist_append(nullptr, "Content-Type: text/xml"), "Expect:");
  curl.setopt(h, CURLOPT_URL, a.orderUrl.c_str());
  curl.setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl.setopt(h, CURLOPT_NOPROXY, "*");
  curl.setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.setopt(h, CURLOPT_CAINFO, a.orderCa.c_str());
  curl.setopt(h, CURLOPT_CAPATH, nullptr);
  curl.setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.setopt(h, CURLOPT_HTTPHEADER, headers);
  curl.setopt(h, CURLOPT_POST, 1L);
  curl.setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl.setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl.setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl.setopt(h, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl.perform(h);
  long status = 0;
  curl.getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string failure;
  if (rc != CURLE_OK) failure = std::string("the order query failed: ") + curl.strerror(rc);
  else if (status != 200) failure = "the order service did not answer 200";
  else if (answer.empty()) failure = "the order service sent no answer";
  curl.slist_free_all(headers);
  curl.cleanup(h);
  return failure;
}

// The order query: one POST of the request's bytes over a verified TLS
// connection, the whole answer read. Empty on success, else why it failed.
std::string askOrder(const Args& a) {
  // https://IP:PORT/PATH, as the run's settings name the service.
  const std::string prefix = "https://";
  if (a.orderUrl.rfind(prefix, 0) != 0) return "--order is not https://IP:PORT/PATH";
  const std::string rest = a.orderUrl.substr(prefix.size());
  const size_t slash = rest.find('/'), colon = rest.find(':');
  if (slash == std::string::npos || colon == std::string::npos || colon > slash)
    return "--order is not https://IP:PORT/PATH";
  const std::string host = rest.substr(0, colon), path = rest.substr(slash);
  const int port = std::atoi(rest.substr(colon + 1, slash - colon - 1).c_str());
  std::string body;
  if (!readAll(a.requestFile, body)) return "cannot read " + a.requestFile;
  if (a.libcurl) return askOrderThroughLibcurl(a, body);

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_file(ctx.get(), a.orderCa.c_str()) != 1) return "cannot load " + a.orderCa;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int fd = connectTo(host, port);
  if (fd < 0) return "cannot connect to the order service";
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  std::string failure;
  if (!ssl || !SSL_set_fd(ssl.get(), fd) || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1 ||
      SSL_connect(ssl.get()) != 1) {
    failure = "the order service's handshake failed";
  } else {
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + rest.substr(0, slash) +
                                "\r\nAccept: */*\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
      failure = "sending the order query failed";
  }
  // The head, then the body to its Content-Length.
  std::string answer;
  size_t headEnd = std::string::npos, length = 0;
  char buf[16384];
  while (failure.empty()) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      failure = "the order service closed before its whole answer";
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = answer.find("\r\n\r\n")) != std::string::npos) {
      if (answer.compare(0, 12, "HTTP/1.1 200") != 0) failure = "the order service did not answer 200";
      const size_t field = answer.find("Content-Length: ");
      if (field == std::string::npos || field > headEnd) failure = "the answer has no Content-Length";
      else length = std::strtoul(answer.c_str() + field + 16, nullptr, 10);
    }
    if (headEnd != std::string::npos && answer.size() >= headEnd + 4 + length) break;
  }
  if (ssl) SSL_shutdown(ssl.get());
  ERR_clear_error();
  close(fd);
  return failure;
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

  std::string orderFailure;
  std::thread order;
  if (!a.orderUrl.empty()) order = std::thread([&] { orderFailure = askOrder(a); });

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
  if (order.joinable()) order.join();
  std::printf("verified %zu of %zu\n", verified.load(), names.size());
  if (!orderFailure.empty()) {
    std::printf("order query: %s\n", orderFailure.c_str());
    return 1;
  }
  return verified.load() == names.size() ? 0 : 1;
}
