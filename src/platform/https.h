// The HTTPS client of the order service and the download site (libcurl,
// loaded as the program starts: libcurl.h). One handle per request: the
// peer's chain is verified against the system's roots (or the bundle named
// by SSL_CERT_FILE, read once and each root parsed when a handshake needs
// it: roots.h) and its host name checked.
// The order service is reached directly, whatever the environment says; a
// download may go through the environment's proxy and follow redirects.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace platform {

// Connecting (TCP and TLS hand-shake) may take this long...
inline constexpr long kConnectTimeoutSeconds = 15;
// ...and the whole request, answer included, this long. Both end the request
// with an error like any other transport failure.
inline constexpr long kTotalTimeoutSeconds = 60;
// Answers are held in memory: a peer that sends more than this is cut off.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

struct HttpAnswer {
  long status = 0;        // the HTTP status code
  std::string body;       // what was read of the body (at most the request's cap)
  std::string readError;  // set when reading the body broke off, the cap included
};

// Reads and decodes the trusted roots the requests verify their peers
// against, which the first request would otherwise do; safe from any
// thread (libcurl::LoadAhead runs it beside the library's load).
void ReadRootsAhead();

// An error (no address, connection, TLS or protocol failure before an
// answer's status line arrived, or a redirect that could not be followed)
// comes back as its text. Once the status is known, a failure while reading
// the body is reported in readError instead, beside what had been read.
std::expected<HttpAnswer, std::string> Post(const std::string& url, const std::string& contentType,
                                            const std::string& body);

// What a download asks beyond the order service's defaults.
struct RequestOptions {
  bool followRedirects = false;   // up to kMaxRedirects, HTTPS only
  bool environmentProxy = false;  // https_proxy, all_proxy, no_proxy as curl reads them
  long totalTimeoutSeconds = kTotalTimeoutSeconds;
  std::size_t maxBytes = kMaxAnswerBytes;
};
inline constexpr long kMaxRedirects = 5;

std::expected<HttpAnswer, std::string> Get(const std::string& url, const RequestOptions& options = {});

}  // namespace platform
