/*
 * Fetches a verification page over HTTP or HTTPS and searches it for the order's meta tag. check()
 * drives the loop: for each hop it splits the URL, resolves the host through the caller's
 * resolver, picks a port and lets fetch() do one GET, whose result comes back in a Hop. Redirects
 * are followed by that loop and not by libcurl, so each new host also goes through the resolver
 * and the port choice. An empty string means success throughout, and other text is the reason for
 * failure.
 */
#include "verify.h"

#include <curl/curl.h>

#include <memory>

namespace ordersim::verify {
namespace {

// Three redirects are followed, which makes up to four GETs; a redirect in the fourth answer ends
// the check.
constexpr int kMaxRedirects = 3;
// Applies to each GET separately, not to the whole chain of redirects.
constexpr long kTimeoutSeconds = 10;
constexpr std::size_t kMaxPage = 1 << 20;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* page = static_cast<std::string*>(user);
  // Returning less than was delivered makes libcurl abort the transfer with a write error, so a
  // page over 1 MiB fails in fetch() and is not searched in part.
  if (page->size() + size * n > kMaxPage) return 0;  // a verification page is small
  page->append(data, size * n);
  return size * n;
}

struct Hop {
  std::string page;
  long status = 0;
  std::string location;  // absolute redirect target, if any
};

struct UrlParts {
  std::string scheme, host;
  int port = 0;  // 0 = the scheme's default
};

bool split_url(const std::string& url, UrlParts& out) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(u.get(), CURLUPART_PORT, &port, 0);
  // libcurl allocates these strings, so they are copied before curl_free(). A part the URL lacks
  // leaves its pointer null, which for the port becomes 0.
  out.scheme = scheme ? scheme : "";
  out.host = host ? host : "";
  out.port = port ? std::atoi(port) : 0;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return !out.host.empty() && (out.scheme == "http" || out.scheme == "https");
}

// One GET; the connection goes to addr:port while URL, Host and SNI keep the name.
std::string fetch(const std::string& url, const UrlParts& parts, const std::string& addr, int port, Hop& hop) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  // An IPv6 address needs brackets, or its colons could not be told from the one before the port.
  const std::string ip = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  std::unique_ptr<curl_slist, ListFree> connect_to(
      curl_slist_append(nullptr, (parts.host + "::" + ip + ":" + std::to_string(port)).c_str()));
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, connect_to.get());
  // An empty proxy string also overrides proxy settings from the environment, which would
  // otherwise bypass the chosen address.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &hop.page);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Corvane-Verifier/1.0 (ordersim)");
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return url + ": " + (error[0] ? error : curl_easy_strerror(rc));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
  // The text belongs to the curl handle, which is freed on return, so it is copied.
  if (location) hop.location = location;
  return {};
}

}  // namespace

std::string check(const Target& target, const std::string& meta_tag, const Resolver& resolve) {
  // An empty tag would be found in any page, so the check has to stop here.
  if (meta_tag.empty()) return "the order has no meta tag";
  std::string url = target.protocol + "://" + target.name + "/.well-known/veltoria/";
  for (int hops = 0;; ++hops) {
    UrlParts parts;
    if (!split_url(url, parts)) return "cannot fetch " + url + ": not an http(s) URL";
    const auto addrs = resolve(parts.host);
    if (addrs.empty()) return "cannot resolve " + parts.host;
    const int port = parts.port ? parts.port : (parts.scheme == "https" ? target.https_port : target.http_port);
    Hop hop;
    if (auto err = fetch(url, parts, addrs.front(), port, hop); !err.empty()) return "cannot fetch " + err;
    // A 3xx answer without a target is not followed and ends below as an unexpected status.
    if (hop.status >= 300 && hop.status < 400 && !hop.location.empty()) {
      if (hops == kMaxRedirects) return url + " redirects more than " + std::to_string(kMaxRedirects) + " times";
      url = hop.location;
      continue;
    }
    if (hop.status != 200) return url + " answered HTTP " + std::to_string(hop.status);
    if (hop.page.find(meta_tag) == std::string::npos) return "meta tag not found on " + url;
    return {};
  }
}

}  // namespace ordersim::verify
