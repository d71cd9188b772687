#include "platform/https.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/libcurl.h"
#include "platform/roots.h"

namespace platform {

namespace {

// Where Debian's libcurl finds the trusted roots: the bundle (or the one
// SSL_CERT_FILE names, as curl's own CAINFO) and the hashed directory.
constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kCaPath = "/etc/ssl/certs";
// A bundle of every public root is some hundred KiB.
constexpr size_t kMaxBundleBytes = size_t{64} << 20;

// The largest body sized at once from its announced length.
constexpr size_t kMaxPresized = size_t{4} << 20;

struct Sink {
  std::size_t cap = kMaxAnswerBytes;
  std::string body;
  bool overflow = false;
  // To size the body once from the answer's Content-Length, within the cap
  // and kMaxPresized: grown by doubling, an answer of some hundred KiB would
  // pass through every smaller size and hold two copies at the last step.
  // A larger one grows as it comes, so that no announced length alone sets
  // aside memory that the peer never sends.
  const libcurl::Api* api = nullptr;
  CURL* handle = nullptr;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.empty() && sink->api) {
    curl_off_t announced = -1;
    if (sink->api->curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0)
      sink->body.reserve(std::min({static_cast<size_t>(announced), sink->cap, kMaxPresized}));
  }
  if (sink->body.size() + n > sink->cap) {
    sink->body.append(data, sink->cap - sink->body.size());
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// The roots of the bundle, read once for every request of the process.
struct Bundle {
  std::string path;
  std::shared_ptr<const RootList> roots;  // null when the bundle cannot be read
};

std::string bundlePath() {
  const char* named = std::getenv("SSL_CERT_FILE");
  return named && *named ? named : kCaBundle;
}

const Bundle& bundle() {
  static const Bundle read = [] {
    Bundle b{bundlePath(), nullptr};
    if (auto roots = ReadRootsFile(b.path, kMaxBundleBytes); roots && RootCount(**roots) > 0) b.roots = *roots;
    return b;
  }();
  return read;
}

// The peer's chain, verified once the roots it may end at are parsed.
int verifyPeer(X509_STORE_CTX* ctx, void*) {
  ProvideRoots(X509_STORE_CTX_get0_store(ctx), X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx));
  return X509_verify_cert(ctx);
}

// curl reads no roots itself (it would parse the whole bundle for every
// connection): each connection's context gets the bundle's roots, parsed
// when its handshake needs them, and the hashed directory. `why` takes the
// text of a failure, which curl would word only by its code.
CURLcode giveRoots(CURL*, void* sslCtx, void* why) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  const Bundle& b = bundle();
  if (!b.roots) {
    *static_cast<std::string*>(why) = "error setting certificate file: " + b.path;
    return CURLE_SSL_CACERT_BADFILE;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  AddRoots(store, b.roots);
  if (X509_STORE_load_path(store, kCaPath) != 1) {
    *static_cast<std::string*>(why) = std::string("error setting certificate path: ") + kCaPath;
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
  return CURLE_OK;
}

// A POST when postBody is set, else a GET.
std::expected<HttpAnswer, std::string> perform(const std::string& url, const std::string* postBody,
                                               const std::string& contentType, const RequestOptions& options) {
  if (url.empty()) return std::unexpected(std::string("no address to send the request to"));
  const std::string method = postBody ? "POST " : "GET ";
  auto loaded = libcurl::Load();
  if (!loaded) return std::unexpected(method + url + ": " + loaded.error());
  const libcurl::Api& api = **loaded;
  std::unique_ptr<CURL, decltype(api.curl_easy_cleanup)> curl(api.curl_easy_init(), api.curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("cannot create an HTTPS client"));
  CURL* h = curl.get();

  char errbuf[CURL_ERROR_SIZE] = {};
  std::string rootsError;
  Sink sink;
  sink.cap = options.maxBytes;
  sink.api = &api;
  sink.handle = h;
  api.curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  api.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  if (!options.environmentProxy) api.curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (options.followRedirects) {
    api.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    api.curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  api.curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The bundle (Debian's libcurl has a fixed one and does not look at
  // SSL_CERT_FILE, which the program honours) and the hashed directory come
  // from giveRoots.
  api.curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  api.curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  api.curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, giveRoots);
  api.curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &rootsError);
  api.curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  api.curl_easy_setopt(h, CURLOPT_TIMEOUT, options.totalTimeoutSeconds);
  api.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  api.curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  using Headers = std::unique_ptr<curl_slist, decltype(api.curl_slist_free_all)>;
  Headers headers(nullptr, api.curl_slist_free_all);
  if (postBody) {
    headers.reset(api.curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str()));
    // curl would add "Expect: 100-continue" to larger bodies; the service
    // gets our Content-Type and nothing else of ours.
    headers.reset(api.curl_slist_append(headers.release(), "Expect:"));
    api.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    api.curl_easy_setopt(h, CURLOPT_POST, 1L);
    api.curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
    api.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }

  const CURLcode rc = api.curl_easy_perform(h);
  HttpAnswer answer;
  api.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  const std::string text = !rootsError.empty() ? rootsError : errbuf[0] ? errbuf : api.curl_easy_strerror(rc);
  // A redirect that cannot be followed fails the request as a whole.
  const bool redirected = options.followRedirects && answer.status >= 300 && answer.status < 400;
  if (rc != CURLE_OK && (answer.status == 0 || redirected)) return std::unexpected(method + url + ": " + text);
  answer.body = std::move(sink.body);
  if (sink.overflow)
    answer.readError = "answer larger than " + std::to_string(options.maxBytes) + " bytes, cut off";
  else if (rc != CURLE_OK)
    answer.readError = "reading the answer: " + text;
  return answer;
}

}  // namespace

void ReadRootsAhead() {
  // Decoded into ReadRootsFile's keeping, where the first request finds it.
  // A relative name is left to the request, which reads it from the
  // directory the run works in.
  if (const std::string path = bundlePath(); path.starts_with('/')) (void)ReadRootsFile(path, kMaxBundleBytes);
}

std::expected<HttpAnswer, std::string> Post(const std::string& url, const std::string& contentType,
                                            const std::string& body) {
  return perform(url, &body, contentType, RequestOptions{});
}

std::expected<HttpAnswer, std::string> Get(const std::string& url, const RequestOptions& options) {
  return perform(url, nullptr, {}, options);
}

}  // namespace platform
