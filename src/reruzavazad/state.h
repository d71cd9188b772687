// The run state: one of each per process, created empty, written and read by
// the run driver's one thread (order query, probe, name checks, workflow).
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reruzavazad/evidence.h"
#include "soap/model.h"

namespace reruzavazad {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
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
  bool newCertificatePlanned = false;  // a dry run planned an issuance, renewal or install
};

struct RunState {
  bool result = false;        // success of the last order query, issuance or renewal
  soap::SoapXml veltoCert;    // the decoded answer of that query
  std::string veltoHash;      // key hash of the order's certificate, empty while none
  std::vector<std::string> veltoNames;  // DNS names of the order's certificate
  bool reqIssue = false;      // the order has changes that need a new issuance
  std::unique_ptr<X509_STORE, StoreDeleter> rootStore;  // trusted roots of the probe
  std::map<std::string, std::string> actions;           // name -> action word
  std::map<std::string, bool> wildcards;                // name -> derived from "*."
  std::map<std::string, bool> publicTlds;               // top-level domain -> has name servers
  std::string veltoDer;       // DER of the order's certificate at the start of the run, empty while none
  bool filesChanged = false;  // an order query of the run replaced the certificate or chain file
  std::string staleServedBy;  // the first website that served an older certificate of the order's key
  // The websites that served a certificate of the order's key: after a
  // reload they must serve the installed one.
  std::vector<std::string> servedOrderKey;
  // The name requests of this run that failed: the order is not in step and
  // the run must not end as a success. The next run sends them again.
  std::vector<std::string> requestsFailed;
  std::string notInstalled;  // why the certificate requested in this run is not on disk; empty when it is
  // The first DNS lookup of the run that failed without a definite answer;
  // while set, a missing name is no evidence that its website is gone.
  std::string undecidedLookup;
  // A dry run plans and changes nothing: every change point of the run asks
  // MayChange (plan.h) first, which prints the planned action instead.
  bool dryRun = false;
  RunFigures figures;
  Evidence seen;  // what the run saw of the websites: whether it may count a name as gone
};

extern RunState State;

}  // namespace reruzavazad
