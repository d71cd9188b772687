#include "platform/https.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace platform {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::size_t cap = kMaxAnswerBytes;
  std::string body;
  bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > sink->cap) {
    sink->body.append(data, sink->cap - sink->body.size());
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// curl_global_init is not thread-safe and must run before the first handle;
// the program has one thread, so the first request does it.
void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// A POST when postBody is set, else a GET.
std::expected<HttpAnswer, std::string> perform(const std::string& url, const std::string* postBody,
                                               const std::string& contentType, const RequestOptions& options) {
  if (url.empty()) return std::unexpected(std::string("no address to send the request to"));
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("cannot create an HTTPS client"));
  CURL* h = curl.get();

  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.cap = options.maxBytes;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  if (!options.environmentProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (options.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Debian's libcurl has a fixed CA path and does not look at SSL_CERT_FILE.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.totalTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (postBody) {
    headers.reset(curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str()));
    // curl would add "Expect: 100-continue" to larger bodies; the service
    // gets our Content-Type and nothing else of ours.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }

  const CURLcode rc = curl_easy_perform(h);
  HttpAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  const std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // A redirect that cannot be followed fails the request as a whole.
  const bool redirected = options.followRedirects && answer.status >= 300 && answer.status < 400;
  if (rc != CURLE_OK && (answer.status == 0 || redirected))
    return std::unexpected((postBody ? "POST " : "GET ") + url + ": " + text);
  answer.body = std::move(sink.body);
  if (sink.overflow)
    answer.readError = "answer larger than " + std::to_string(options.maxBytes) + " bytes, cut off";
  else if (rc != CURLE_OK)
    answer.readError = "reading the answer: " + text;
  return answer;
}

}  // namespace

std::expected<HttpAnswer, std::string> Post(const std::string& url, const std::string& contentType,
                                            const std::string& body) {
  return perform(url, &body, contentType, RequestOptions{});
}

std::expected<HttpAnswer, std::string> Get(const std::string& url, const RequestOptions& options) {
  return perform(url, nullptr, {}, options);
}

}  // namespace platform
