// Connecting and hand-shaking with the websites of a run ahead of their turn,
// on a few worker threads that do nothing else: a website that never answers
// then costs its time limit beside the others, not after them. They may
// start before the order is known; a worker then also does what follows
// from the presented certificate alone (path validation, the key's hash,
// the names, their DNS answers) once the run gives what that needs. The run
// takes the results in list order and does all the rest on its own thread,
// so that every message, name check and request is that of a run that
// probes one website at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/resolver.h"
#include "reruzavazad/probe.h"

namespace reruzavazad {

// Websites in connection or handshake at once, unless RERUZAVAZAD_PROBES
// says otherwise (1: one after the other, on the run's own thread).
constexpr size_t kProbesInFlight = 16;

// The RERUZAVAZAD_PROBES setting: the default when unset, else a number
// from 1 to 64; the error names a value outside that.
std::expected<size_t, std::string> ProbesInFlight();

class Handshakes {
 public:
  // Starts `inFlight` workers (none for 1) that connect to `sites` on
  // `port` and hand-shake under `tls`; what follows from a certificate waits
  // for Examine, a few dozen handshakes holding their certificates until
  // then. `tls` and `sites` must outlive the object.
  Handshakes(const platform::TlsClient& tls, const std::vector<std::string>& sites, int64_t port, size_t inFlight);
  ~Handshakes();
  Handshakes(const Handshakes&) = delete;
  Handshakes& operator=(const Handshakes&) = delete;

  // Lets the workers examine what they hand-shook with, with `setup`. Once,
  // before the first Take.
  void Examine(ProbeSetup setup);
  bool Examining();  // Examine was called

  // What website `index` presented, waiting for it if need be. Each index is
  // taken once, in increasing order.
  Presented Take(size_t index);

 private:
  void work();
  bool mayStart() const;
  bool ready(size_t from, size_t to) const;  // every result from..to is in

  const platform::TlsClient& tls_;
  const std::vector<std::string>& sites_;
  int64_t port_;
  std::optional<ProbeSetup> setup_;  // given once, then only read
  std::mutex mutex_;
  // Workers wait for work (room ahead of the run, or the setup for what
  // they hand-shook with), the run for its next results: each side wakes
  // only the other.
  std::condition_variable workToDo_;
  std::condition_variable resultIn_;
  // Handshakes done before the setup was given, by website, waiting for it.
  std::map<size_t, Handshake> parked_;
  std::vector<std::optional<Presented>> results_;
  size_t next_ = 0;   // the next website a worker starts
  size_t taken_ = 0;  // websites the run has taken
  // The results the run waits for, if it waits.
  size_t wantedFrom_ = SIZE_MAX;
  size_t wantedTo_ = SIZE_MAX;
  bool stopping_ = false;
  std::optional<platform::AskingAhead> asking_;
  std::vector<std::thread> workers_;
};

// The probing of one run, built here and nowhere else: the DNS answers
// shared from the first connection on, one TLS client context, the list and
// the workers over it. It lives in the run context, so that a run that ends
// early leaves without waiting for the workers' handshakes.
struct Probing {
  std::optional<platform::SharedAnswers> answers;
  std::optional<platform::TlsClient> tls;
  std::vector<std::string> sites;
  std::optional<Handshakes> handshakes;

  // Starts probing `sites` on `port`; once per run.
  Handshakes& Start(std::vector<std::string> list, int64_t port);
};

struct RunContext;

// Probes `sites` in list order as a run does. Connections, handshakes and
// what follows from a certificate alone run ahead on the workers of the
// run's probing (started before the order was asked, or here); all the rest
// (messages, name checks) follows the list on the calling thread, which also
// gives the workers the setup when they have none yet. Counts the websites
// listed and those that answered (connected and hand-shook) as they are
// taken, and those of them that presented a certificate of a key other than
// the order's.
void ProbeWebsites(RunContext& ctx, const std::vector<std::string>& sites);

// What the workers need to examine the certificates: the run's roots, and
// the order's key and certificate.
ProbeSetup ProbeSetupOf(const RunContext& ctx);

}  // namespace reruzavazad
