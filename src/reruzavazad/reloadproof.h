// The proof of a reload: the certificate files as they were when the run
// began, the asking of the web server after a reload until it serves the
// installed certificate, and the undo of a reload that is not proven: the
// previous files put back and the server reloaded once more with them, so
// that a certificate the server cannot use never stays in place for its
// next restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reruzavazad/gate.h"

namespace reruzavazad {

// One kept file: its text, nothing when it did not exist; `unread` when it
// could not be read (then it cannot be put back either).
struct KeptFile {
  std::string path;
  std::optional<std::string> text;
  std::string unread;
};

// The certificate and chain files of the address.
struct KeptFiles {
  KeptFile certificate;
  KeptFile chain;
};

// The files as they are now, read before the run replaces them.
KeptFiles KeepCertificateFiles(const std::string& ip);

// Where the installed certificate must be served after a reload: the
// address and port asked without a server name, and asked with the name of
// each website that served a certificate of the order before.
struct ProofTarget {
  std::string ip;
  int64_t port = 0;
  std::vector<std::string> websites;
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
  std::chrono::milliseconds pause{250};  // between two rounds of asking
};

// The limit of the proof from the setting reload_proof_timeout (seconds);
// 30 seconds when it is empty.
std::expected<std::chrono::seconds, std::string> ProofLimit(const std::string& setting);

// Asks every place of the target again and again until each has answered
// with the certificate `der`, or until the limit. The error says what each
// place that did not answered the last time, "the previous certificate"
// when it was `previousDer`.
std::expected<void, std::string> ProveServed(const ProofTarget& target, const std::string& der,
                                             const std::string& previousDer);

// Puts back, through the gate, exactly the kept files whose paths are in
// `replaced` (the paths the run really replaced), saying `reason`: true when
// there was any; the error says which could not be put back and why.
std::expected<bool, std::string> PutBackReplaced(Gate& gate, const KeptFiles& kept,
                                                 const std::vector<std::string>& replaced, const std::string& reason);

// Reloads the web server through the gate as `change` (`reload` gives its
// failure's message) and proves that it serves the installed certificate;
// a planned reload is not proven. A reload that fails or is not proven after
// the run replaced files (`replaced`, their paths) puts those of `kept` back,
// reloads once more, proves that the server serves the previous certificate
// again (one more reload when it does not) and ends the run with an Error
// that says what the server did; after a reload for a server that was behind the files, the Error alone.
using ReloadFn = std::function<std::expected<void, std::string>()>;
void ReloadProven(Gate& gate, const Change& change, const ReloadFn& reload, const KeptFiles& kept,
                  const std::vector<std::string>& replaced, const ProofTarget& target);

}  // namespace reruzavazad
