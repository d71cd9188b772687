// The simulator's DNS view: a UDP server on loopback that answers A, AAAA,
// NS (public TLDs) and PTR queries from the records kept in the store, and
// the same lookup for the simulator's own use (the verification fetch).
#pragma once

#include "store.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ordersim::dns {

// Answer to one query packet; nullopt when the packet is to be dropped.
// Exposed for clarity of testing; the caller holds the store's mutex.
std::optional<std::string> answer(const State& state, const std::string& query);

// Addresses of a name as the view resolves it (A first, then AAAA); empty
// when the name has none or is set to fail. The caller holds the mutex.
std::vector<std::string> resolve(const State& state, const std::string& name);

class Server {
 public:
  // Binds 127.0.0.1:port (0 = any free port); false with a message on failure.
  bool bind(int port, std::string& error);
  int port() const { return port_; }
  void start(Store& store);
  void stop();

 private:
  void loop(Store& store);
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace ordersim::dns
