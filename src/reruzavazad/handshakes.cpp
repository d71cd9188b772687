#include "reruzavazad/handshakes.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "logger/logger.h"
#include "reruzavazad/context.h"

namespace reruzavazad {

namespace {

// Finished results wait at most this far ahead of the run. Far enough that
// the silent websites of a long list wait their time limit side by side,
// not in waves behind the run; a result holds no certificate, so they cost
// little memory.
constexpr size_t kAhead = 256;
// The run, when it must wait, waits for this many results in a row: each
// wait costs it a sleep and a worker a wake-up, and the run is much quicker
// than the probes it takes.
constexpr size_t kTakeInRow = 8;
constexpr size_t kMostInFlight = 64;
// Handshakes that may wait for the setup (while the order service answers),
// each holding the certificates presented: a few per worker keep the
// workers busy, and cost some hundred KiB at most.
constexpr size_t kParkedBeforeSetup = 48;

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
    // The websites' addresses are asked ahead from one thread, a few at a
    // time: the workers find them answered.
    if (count > 0) asking_.emplace(sites);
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
  workToDo_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Handshakes::Examine(ProbeSetup setup) {
  {
    std::lock_guard lock(mutex_);
    setup_ = std::move(setup);
  }
  workToDo_.notify_all();
}

bool Handshakes::Examining() {
  std::lock_guard lock(mutex_);
  return setup_.has_value();
}

bool Handshakes::mayStart() const {
  if (next_ >= sites_.size() || next_ >= taken_ + kAhead) return false;
  return setup_.has_value() || parked_.size() < kParkedBeforeSetup;
}

void Handshakes::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    workToDo_.wait(lock, [this] { return stopping_ || (setup_ && !parked_.empty()) || mayStart(); });
    if (stopping_) return;
    size_t index = 0;
    Handshake done;
    if (setup_ && !parked_.empty()) {
      // The earliest website first: the run takes them in list order.
      auto first = parked_.begin();
      index = first->first;
      done = std::move(first->second);
      parked_.erase(first);
    } else {
      index = next_++;
      lock.unlock();
      done = HandshakeWith(tls_, sites_[index], port_);
      lock.lock();
      if (!setup_) {
        parked_.emplace(index, std::move(done));
        continue;
      }
    }
    const ProbeSetup& setup = *setup_;
    lock.unlock();
    Presented presented = reruzavazad::Examine(setup, sites_[index], std::move(done));
    lock.lock();
    results_[index] = std::move(presented);
    if (index >= wantedFrom_ && index <= wantedTo_ && ready(wantedFrom_, wantedTo_)) resultIn_.notify_one();
  }
}

bool Handshakes::ready(size_t from, size_t to) const {
  for (size_t i = from; i <= to; ++i)
    if (!results_[i]) return false;
  return true;
}

Handshakes& Probing::Start(std::vector<std::string> list, int64_t port) {
  sites = std::move(list);
  tls.emplace(platform::NewTlsClient());
  return handshakes.emplace(*tls, sites, port, ProbesInFlight().value_or(kProbesInFlight));
}

Presented Handshakes::Take(size_t index) {
  if (workers_.empty()) return reruzavazad::Examine(*setup_, sites_[index], HandshakeWith(tls_, sites_[index], port_));
  std::unique_lock lock(mutex_);
  if (!results_[index]) {
    // All of them have started or may start: they lie within the room ahead.
    wantedFrom_ = index;
    wantedTo_ = std::min({index + kTakeInRow, sites_.size(), taken_ + kAhead}) - 1;
    resultIn_.wait(lock, [&] { return ready(wantedFrom_, wantedTo_); });
    wantedFrom_ = wantedTo_ = SIZE_MAX;
  }
  Presented presented = std::move(*results_[index]);
  results_[index].reset();
  taken_ = index + 1;
  // One more website may start now.
  if (mayStart()) workToDo_.notify_one();
  return presented;
}

ProbeSetup ProbeSetupOf(const RunContext& ctx) {
  return ProbeSetup{ctx.rootStore.get(), ctx.order.keyHash, ctx.order.der, true};
}

void ProbeWebsites(RunContext& ctx, const std::vector<std::string>& sites) {
  Probing& probing = ctx.probing;
  Handshakes& ahead = probing.handshakes ? *probing.handshakes : probing.Start(sites, ctx.options.port);
  if (!ahead.Examining()) ahead.Examine(ProbeSetupOf(ctx));
  RunFigures& figures = ctx.outcome.figures;
  figures.websitesListed += sites.size();
  for (size_t i = 0; i < sites.size(); ++i) {
    logger::Log(logger::Info, "Starting check for:", sites[i]);
    Presented presented = ahead.Take(i);
    if (!presented.dialError && presented.handshake) {
      ++figures.websitesAnswering;
      if (!presented.orderKey) ++ctx.decisions.seen.ownCertificates;
    }
    Judge(ctx, sites[i], std::move(presented));
  }
}

}  // namespace reruzavazad
