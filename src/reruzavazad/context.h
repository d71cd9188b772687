// The run context: one object per reconciliation run, built by the run
// driver and passed by reference to every step. It holds the order as the
// run knows it (a snapshot built whole from one answer), the run's
// decisions, its outcome (what failed, the figures of the metrics file),
// the probing's resources and the gate every change goes through.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reruzavazad/evidence.h"
#include "reruzavazad/gate.h"
#include "reruzavazad/handshakes.h"
#include "reruzavazad/options.h"
#include "soap/changes.h"
#include "soap/model.h"
#include "soap/order.h"

namespace reruzavazad {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// The order as the run knows it, from the last order query, issuance or
// renewal: the answer and what its certificate says, built together and
// replaced whole, never half updated.
struct OrderSnapshot {
  bool known = false;                // that exchange succeeded
  soap::SoapXml answer;              // its decoded answer (empty when not known)
  std::string keyHash;               // key hash of the order's certificate, empty while none
  std::vector<std::string> names;    // its DNS names
  std::string der;                   // its DER, empty while none

  const soap::OrderDetail& Detail() const { return answer.Body.Command.Response.OrderDetail; }
  const std::string& Certificate() const { return Detail().Fulfillment.ServerCertificate.X509Cert; }
  const std::vector<soap::VeltoOVSANDetail>& Names() const { return Detail().VeltoOVSANInfo.VeltoOVSANDetail; }
};

// The snapshot of an exchange's outcome; a certificate that does not parse
// ends the run ("Error parsing Veltoria certificate").
OrderSnapshot Snapshot(bool known, soap::SoapXml answer);

// What the run decided from the websites and the order.
struct Decisions {
  soap::Actions actions;      // name -> action word
  soap::Wildcards wildcards;  // name -> derived from "*."
  bool reqIssue = false;      // the order has changes that need a new issuance
  std::map<std::string, bool> publicTlds;  // top-level domain -> has name servers
  // The first DNS lookup of the run that failed without a definite answer;
  // while set, a missing name is no evidence that its website is gone.
  std::string undecidedLookup;
  std::string staleServedBy;  // the first website that served an older certificate of the order's key
  // The websites that served a certificate of the order's key: after a
  // reload they must serve the installed one.
  std::vector<std::string> servedOrderKey;
  Evidence seen;  // what the run saw of the websites: whether it may count a name as gone
};

// What a reconciliation run counts for the operator's metrics.
struct RunFigures {
  // Set when a reconciliation run begins; a run that never began (usage
  // listing, configuration) has no figures and writes no metrics.
  std::optional<std::chrono::system_clock::time_point> started;
  std::string ip;                 // the first -ip address, which names the files
  size_t websitesListed = 0;
  size_t websitesAnswering = 0;   // websites that completed the TLS handshake, whatever
                                  // their certificate; none: the run saw nothing of the server
};

// What the run changed and what failed.
struct Outcome {
  bool filesChanged = false;  // the run replaced the certificate or chain file
  std::vector<std::string> replaced;  // the paths of those files it replaced (planned ones too)
  // The certificate file's text as the run installed it; none when it
  // installed none (the file is as it was).
  std::optional<std::string> installed;
  // An issuance or renewal was handed to the gate and its certificate is not
  // known to the run (a planned one).
  bool issuanceUnknown = false;
  // The name requests of this run that failed: the order is not in step and
  // the run must not end as a success. The next run sends them again.
  std::vector<std::string> requestsFailed;
  std::string notInstalled;  // why the certificate requested in this run is not on disk; empty when it is
  RunFigures figures;
};

struct RunContext {
  RunContext(const Options& options, Gate& gate) : options(options), gate(gate) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const Options& options;
  Gate& gate;
  OrderSnapshot order;
  std::unique_ptr<X509_STORE, StoreDeleter> rootStore;  // trusted roots of the probe
  Decisions decisions;
  Outcome outcome;
  Probing probing;
};

}  // namespace reruzavazad
