// The HTTPS side of the simulator: the two SOAP endpoints of the order
// service (with the scripted answers tests inject and the log of received
// requests) and the download site.
#pragma once

#include "pki.h"
#include "store.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace ordersim {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/xml; charset=utf-8";
};

class Service {
 public:
  Service(Store& store, const pki::Authority& ca) : store_(store), ca_(ca) {}
  void routes(httplib::Server& server);
  // Ends pending slow answers so the server can stop at once.
  void stop();

  // One SOAP exchange at /bb/ws/<service>. When `cut_at` gets a value, only
  // that many bytes of the body are to be sent under a length that promises
  // all of it, and then the connection is dropped.
  Reply exchange(const std::string& service, const std::string& content_type, const std::string& body,
                 std::optional<std::size_t>* cut_at = nullptr);

 private:
  Reply normal(const std::string& service, const std::string& body, const Injection* modifier);
  Reply download(bool archive);
  // Sleeps, but returns early when the simulator stops; false then.
  bool pause(double seconds);

  Store& store_;
  const pki::Authority& ca_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

// An HTML page for an HTTP error status.
std::string error_page(int status);

}  // namespace ordersim
