#include "reruzavazad/handshakes.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace reruzavazad {

namespace {

// Finished results wait at most this far ahead of the run, so that a long
// list does not hold every website's chain at once.
constexpr size_t kAhead = 256;
constexpr size_t kMostInFlight = 64;

}  // namespace

std::expected<size_t, std::string> ProbesInFlight() {
  const char* value = std::getenv("RERUZAVAZAD_PROBES");
  if (!value || !*value) return kProbesInFlight;
  std::string text = value;
  size_t count = 0;
  bool digits = text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) count = std::stoul(text);
  if (!digits || count < 1 || count > kMostInFlight)
    return std::unexpected("RERUZAVAZAD_PROBES \"" + text + "\" is not a number from 1 to " +
                           std::to_string(kMostInFlight));
  return count;
}

Handshakes::Handshakes(const platform::TlsClient& tls, const std::vector<std::string>& sites, int64_t port,
                       size_t inFlight)
    : tls_(tls), sites_(sites), port_(port), results_(sites.size()) {
  size_t count = inFlight <= 1 ? 0 : std::min(inFlight, sites.size());
  try {
    for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer workers, or none (Take then probes on the run's thread): slower,
    // never different.
  }
}

Handshakes::~Handshakes() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Handshakes::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || (next_ < sites_.size() && next_ < taken_ + kAhead); });
    if (stopping_) return;
    size_t index = next_++;
    lock.unlock();
    Presented presented = present(tls_, sites_[index], port_);
    lock.lock();
    results_[index] = std::move(presented);
    changed_.notify_all();
  }
}

Presented Handshakes::Take(size_t index) {
  if (workers_.empty()) return present(tls_, sites_[index], port_);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return results_[index].has_value(); });
  Presented presented = std::move(*results_[index]);
  results_[index].reset();
  taken_ = index + 1;
  changed_.notify_all();
  return presented;
}

}  // namespace reruzavazad
