#include "reruzavazad/reloadproof.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/pem.h"
#include "platform/settings.h"
#include "platform/tls.h"
#include "platform/x509.h"
#include "reruzavazad/installed.h"

namespace reruzavazad {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kProofLimit{30};
// One connection and handshake may take this long before the place is
// asked again; a server in the middle of its reload may hold a connection.
constexpr std::chrono::milliseconds kAttemptLimit{5000};

KeptFile keep(const std::string& path) {
  KeptFile kept{path, {}, {}};
  auto text = platform::ReadFile(path);
  if (text) kept.text = std::move(*text);
  else if (!text.error().missing()) kept.unread = text.error().text;
  return kept;
}

// The DER of the first certificate of a PEM text; empty when there is none.
std::string firstDer(const std::string& pem) {
  auto certs = platform::FirstBlockCertificates(pem);
  return certs ? platform::Der(certs->front().get()) : std::string();
}

// One place the certificate must be served at: a website's name, or none.
struct Place {
  std::string serverName;
  std::string last;  // what it did the last time it was asked
};

std::string placeName(const ProofTarget& target, const Place& place) {
  const std::string address = target.ip + ":" + std::to_string(target.port);
  if (place.serverName.empty()) return "the address " + address + " asked without a website name";
  return place.serverName + " on " + address;
}

// Asks the place once: empty when it served `der`, else what it did.
std::string ask(const ProofTarget& target, const Place& place, const platform::TlsClient& tls,
                const std::string& der, const std::string& previousDer, Clock::time_point end) {
  const auto limit = std::min<Clock::duration>(kAttemptLimit, std::max<Clock::duration>(end - Clock::now(), {}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto conn = platform::Dial(target.ip, target.port, std::max(ms, std::chrono::milliseconds(100)));
  if (!conn) return "cannot be reached: " + conn.error().text;
  auto chain = platform::PresentedChain(tls, conn->fd, place.serverName, Clock::now() + ms);
  if (!chain) return "fails the handshake: " + chain.error();
  const std::string served = platform::Der(chain->front().get());
  if (served == der) return {};
  if (!previousDer.empty() && served == previousDer) return "still serves the previous certificate";
  return "serves another certificate than the installed one";
}

// Writes a kept file back, or removes the file that did not exist before.
std::expected<void, std::string> putBack(const KeptFile& kept) {
  if (!kept.unread.empty()) return std::unexpected("it could not be read before: " + kept.unread);
  if (!kept.text) {
    if (::unlink(kept.path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("remove " + kept.path + ": " + std::strerror(errno));
    return {};
  }
  if (platform::Holds(kept.path, *kept.text)) return {};
  if (auto written = platform::WritePublicFile(kept.path, *kept.text); !written)
    return std::unexpected(written.error().text);
  return {};
}

// The kept files whose paths the run replaced.
std::vector<const KeptFile*> replacedFiles(const KeptFiles& kept, const std::vector<std::string>& replaced) {
  std::vector<const KeptFile*> out;
  for (const KeptFile* file : {&kept.certificate, &kept.chain})
    if (std::find(replaced.begin(), replaced.end(), file->path) != replaced.end()) out.push_back(file);
  return out;
}

}  // namespace

KeptFiles KeepCertificateFiles(const std::string& ip) {
  return KeptFiles{keep(CertificatePath(ip)), keep(ChainPath(ip))};
}

std::expected<std::chrono::seconds, std::string> ProofLimit(const std::string& setting) {
  return platform::SecondsSetting("reload_proof_timeout", setting, kProofLimit);
}

std::expected<bool, std::string> PutBackReplaced(Gate& gate, const KeptFiles& kept,
                                                 const std::vector<std::string>& replaced, const std::string& reason) {
  const std::vector<const KeptFile*> files = replacedFiles(kept, replaced);
  if (files.empty()) return false;
  std::vector<Change> lines;
  for (const KeptFile* file : files) lines.push_back({"restore", file->path, reason});
  std::expected<void, std::string> back;
  gate.Make(lines, [&] {
    for (const KeptFile* file : files)
      if (back = putBack(*file); !back) return;
  });
  if (!back) return std::unexpected(back.error());
  return true;
}

std::expected<void, std::string> ProveServed(const ProofTarget& target, const std::string& der,
                                             const std::string& previousDer) {
  std::vector<Place> pending{{"", "was not asked"}};
  for (const auto& site : target.websites) pending.push_back({site, "was not asked"});
  const platform::TlsClient tls = platform::NewTlsClient();
  const Clock::time_point end = Clock::now() + target.limit;
  // Old workers may answer for a moment after a reload: a place that has
  // served the certificate once is done, the others are asked again.
  while (true) {
    std::vector<Place> still;
    for (auto& place : pending) {
      place.last = ask(target, place, tls, der, previousDer, end);
      if (!place.last.empty()) still.push_back(std::move(place));
    }
    pending = std::move(still);
    if (pending.empty()) return {};
    if (Clock::now() + target.pause >= end) break;
    std::this_thread::sleep_for(target.pause);
  }
  std::string what;
  for (const auto& place : pending) what += (what.empty() ? "" : "; ") + placeName(target, place) + " " + place.last;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(target.limit).count();
  return std::unexpected(what + " (asked for " + std::to_string(seconds) + " seconds)");
}

namespace {

// The reload with the files put back is proven too: the server serves the
// previous certificate again. A server that a failed reload stopped is
// started by the next one, which may race the old process's last moments
// and start nothing: one more reload is asked before the run says the
// server does not serve the previous files either. Without a previous
// certificate there is nothing the server must show.
std::expected<void, std::string> servedAgain(const ReloadFn& reload, const ProofTarget& target,
                                             const std::string& previous) {
  if (previous.empty()) return {};
  if (ProveServed(target, previous, "")) return {};
  if (auto again = reload(); !again) return std::unexpected(again.error());
  return ProveServed(target, previous, "");
}

// After a reload that was made: its proof, or its undo.
void proveOrUndo(Gate& gate, const std::string& server, const ReloadFn& reload, const KeptFiles& kept,
                 const std::vector<std::string>& replaced, const ProofTarget& target) {
  auto installed = platform::ReadFile(kept.certificate.path);
  const std::string der = installed ? firstDer(*installed) : std::string();
  const std::expected<void, std::string> reloaded = reload();
  std::expected<void, std::string> proven = reloaded;
  // Without an installed certificate there is nothing the server must show.
  const std::string previous = kept.certificate.text ? firstDer(*kept.certificate.text) : std::string();
  if (reloaded && !der.empty()) proven = ProveServed(target, der, previous);
  if (proven) return;
  // The server refused the files or serves something else: the files it
  // served before go back, so that its next start finds what it can use.
  const std::expected<bool, std::string> back =
      PutBackReplaced(gate, kept, replaced, "the web server does not serve the new certificate after the reload");
  if (!back)
    logger::Fail("The web server does not serve the new certificate after the reload:", proven.error(),
                 "- the previous certificate files could not be put back:", back.error());
  if (!*back) {
    // Nothing of this run to put back: the server is behind the files.
    if (!reloaded) logger::Fail(reloaded.error());
    logger::Fail("The web server does not serve the installed certificate after the reload:", proven.error());
  }
  std::expected<void, std::string> again;
  std::expected<void, std::string> restored;
  gate.Make(Change{"reload", server, "the previous certificate files are put back"}, [&] {
    again = reload();
    if (again) restored = servedAgain(reload, target, previous);
  });
  if (!again)
    logger::Fail("The web server does not serve the new certificate after the reload:", proven.error(),
                 "- the previous certificate files are put back, but reloading with them failed too:", again.error());
  if (!restored)
    logger::Fail("The web server does not serve the new certificate after the reload:", proven.error(),
                 "- the previous certificate files are put back, but the web server does not serve them either:",
                 restored.error());
  logger::Fail("The web server does not serve the new certificate after the reload:", proven.error(),
               "- the previous certificate files are put back and the server reloaded with them");
}

}  // namespace

void ReloadProven(Gate& gate, const Change& change, const ReloadFn& reload, const KeptFiles& kept,
                  const std::vector<std::string>& replaced, const ProofTarget& target) {
  gate.Make(change, [&] { proveOrUndo(gate, change.target, reload, kept, replaced, target); });
}

}  // namespace reruzavazad
