#include "reruzavazad/reconcile.h"

#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "logger/logger.h"
#include "platform/dnsname.h"
#include "platform/pem.h"
#include "platform/resolver.h"
#include "platform/settings.h"
#include "platform/tls.h"
#include "platform/x509.h"
#include "reruzavazad/evidence.h"
#include "reruzavazad/handshakes.h"
#include "reruzavazad/orderfiles.h"
#include "reruzavazad/probe.h"
#include "reruzavazad/reloadproof.h"
#include "reruzavazad/run.h"
#include "reruzavazad/runend.h"
#include "reruzavazad/served.h"
#include "reruzavazad/workflow.h"
#include "soap/order.h"
#include "source/apache.h"
#include "source/nginx.h"
#include "source/text.h"

namespace reruzavazad {

namespace {

// The order id has the form QRVO followed by ten digits.
constexpr size_t kOrderIdLength = 14;

void printUsage() {
  std::string usage = Usage();
  std::fwrite(usage.data(), 1, usage.size(), stderr);
}

// The source's own needs, checked before the order service is asked: false,
// after the notice (and the usage listing for an unknown source), when the
// invocation cannot work.
bool sourceUsable(const Options& options) {
  if (options.source == "text" && options.file.empty()) {
    logger::Log(logger::Notice, "Please specify a file with '-file'");
    return false;
  }
  if (options.source == "nginx" && options.file.empty()) {
    logger::Log(logger::Notice, "Please specify the Nginx config file with '-file'");
    return false;
  }
  if (options.source != "text" && options.source != "nginx" && options.source != "apache") {
    logger::Log(logger::Notice, "Please provide a source with '-source'");
    printUsage();
    return false;
  }
  return true;
}

// The names of the chosen source, which sourceUsable has accepted. A
// final dot is no part of a website's name for its connection.
source::Listing websites(const Options& options) {
  source::Listing listed;
  if (options.source == "nginx") listed = source::Nginx(options.file, options.ip.front(), options.port);
  else if (options.source == "text") listed.sites = source::Text(options.file);
  else listed.sites = source::Apache(options.file, options.ip.front(), options.port);
  for (auto& site : listed.sites) site = std::string(platform::WithoutFinalDot(site));
  return listed;
}

// Whether Nginx's refusal may concern certificate files: it names one of
// the planned files, or it comes from loading a certificate or a key (its
// words for those: "cannot load certificate", "SSL_CTX_use_PrivateKey(...)
// failed (... x509 certificate routines::key values mismatch)", PEM_read_*).
bool mayConcernFiles(const std::string& why, const std::vector<std::string>& planned) {
  for (const char* word : {"certificate", "SSL_CTX_", "PEM_"})
    if (why.find(word) != std::string::npos) return true;
  for (const auto& path : planned)
    if (why.find(std::filesystem::path(path).filename().string()) != std::string::npos) return true;
  return false;
}

// Nginx's own verdict on the configuration the list is read from, asked
// after the order query (which may install the certificate files the
// configuration names): a refused one ends the run before anything else
// changes, with the certificate files of before put back should the query
// have replaced them (Nginx may be refusing the new ones, and must find
// files it can use at its next start); without an Nginx program to ask,
// the list is no evidence that a website is gone.
void askServer(RunContext& ctx, const KeptFiles& kept) {
  const Options& options = ctx.options;
  if (options.source != "nginx") return;
  auto verdict = source::NginxTest(options.file);
  if (verdict) return;
  if (verdict.error().found) {
    const std::string why = verdict.error().why;
    if (!ctx.outcome.plannedReplaced.empty() && mayConcernFiles(why, ctx.outcome.plannedReplaced)) {
      // Nginx judged the files on disk, not the planned ones the real run
      // would test: its verdict on those is not known. Like the proof of a
      // planned reload, what cannot be known here fails nothing; the
      // Warning says what the real run will find out. A refusal that
      // concerns no certificate file (a directive Nginx does not know, say)
      // stands whatever files the real run installs: it ends the run below.
      logger::Log(logger::Warning, "Nginx does not accept the configuration", options.file,
                  "with the certificate files as they stand:", why,
                  "- the real run tests it with the new files and puts the previous ones back if it refuses them");
      return;
    }
    const std::expected<bool, std::string> back = PutBackReplaced(ctx.gate, kept, ctx.outcome.replaced,
                                                                  "Nginx does not accept the configuration");
    if (!back)
      logger::Fail("Nginx does not accept the configuration", options.file + ":", why,
                   "- the previous certificate files could not be put back:", back.error());
    if (*back && source::NginxTest(options.file))
      logger::Fail("Nginx does not accept the new certificate in", options.file + ":", why,
                   "- the previous certificate files are put back");
    if (*back)
      logger::Fail("Nginx does not accept the configuration", options.file + ":", why,
                   "- the previous certificate files are put back");
    logger::Fail("Nginx does not accept the configuration", options.file + ":", why);
  }
  logger::Log(logger::Warning, "No Nginx program was found to check the configuration", options.file + ":",
              verdict.error().why);
  ctx.decisions.seen.doubts.push_back("Nginx could not check " + options.file);
}

// The list read before the order is asked, so that the websites are probed
// while the order service answers. Its messages, and the end of the run when
// reading it failed, wait in `held` for their turn. Not read ahead for the
// Apache source, whose configuration check may need the certificate files
// the order query writes.
struct ListAhead {
  logger::Held held;
  bool tried = false;
  std::optional<source::Listing> listed;  // none when not read ahead, or it failed
  std::optional<logger::Ended> failed;

  void Read(const Options& options) {
    if (options.source == "apache") return;
    tried = true;
    held.Start();
    try {
      listed = websites(options);
    } catch (const logger::Ended& ended) {
      failed = ended;
    }
    held.Stop();
  }

  // The list at its turn: a list not read ahead is read now; a failed
  // reading ends the run here, its messages held back going out first.
  source::Listing Turn(const Options& options) {
    if (!tried) return websites(options);
    if (failed) {
      held.Release();
      throw *failed;
    }
    return *listed;
  }

  // The messages of a reading that succeeded go out.
  void Release() {
    if (tried) held.Release();
  }
};

// The web server serves the new certificate only once it reloads, and the
// run proves that it does; a list of names has no server behind it. The
// proof's setting is judged in every run; the proof itself follows a reload
// that was made.
void reload(RunContext& ctx, const KeptFiles& kept, const std::string& reason = "a new certificate was requested") {
  const Options& options = ctx.options;
  if (options.source == "text") return;
  auto limit = ProofLimit(platform::Setting("reload_proof_timeout"));
  if (!limit) logger::Fail(limit.error());
  const ProofTarget target{options.ip.front(), options.port, ctx.decisions.servedOrderKey, *limit};
  ReloadProven(
      ctx.gate, Change{"reload", options.source, reason},
      [&]() -> std::expected<void, std::string> {
        if (options.source == "nginx") return source::TryNginxReload();
        return source::TryApacheReload(options.file);
      },
      kept, ctx.outcome.replaced, target);
}

// A change on disk, or a server that still serves an older certificate of
// the order, calls for a reload even when the order did not change.
void reloadIfStale(RunContext& ctx, const KeptFiles& kept) {
  const Options& options = ctx.options;
  if (options.source != "nginx" && options.source != "apache") return;
  // Files named after an address that no website uses serve nobody.
  if (WrongAddress(ctx.decisions.seen)) return;
  if (auto why = ReloadReason(ctx, options.ip.front(), options.port)) {
    logger::Log(logger::Info, "The web server must reload:", *why);
    reload(ctx, kept, *why);
  }
}

// A port or name server that cannot work would fail every website and so
// start the deletion of every name: stop before anything is asked.
void checkNetworkSettings(const Options& options) {
  if (options.port < 1 || options.port > 65535)
    logger::Fail("Invalid port given with '-port':", options.port, "(not in 1-65535)");
  if (auto valid = platform::CheckNameServer(platform::NameServerSetting()); !valid)
    logger::Fail(valid.error());
  if (auto probes = ProbesInFlight(); !probes) logger::Fail(probes.error());
}

}  // namespace

std::expected<platform::X509Ptr, std::string> OrderCertificate(const std::string& pem) {
  // The block may hold several certificates one after the other; all must
  // parse, and the first is the order's.
  auto certs = platform::FirstBlockCertificates(pem);
  if (!certs) return std::unexpected(certs.error());
  return std::move(certs->front());
}

int Reconcile(RunContext& ctx) {
  const Options& options = ctx.options;
  // What is missing first, then the listing.
  if (options.orderid.size() < kOrderIdLength || options.ip.empty()) {
    if (options.orderid.empty())
      logger::Log(logger::Notice, "Please give the order id with '-orderid'");
    else if (options.orderid.size() < kOrderIdLength)
      logger::Log(logger::Notice, "The order id given with '-orderid' is too short: an order id has " +
                                std::to_string(kOrderIdLength) + " characters, such as QRVO0000000000");
    if (options.ip.empty()) logger::Log(logger::Notice, "Please give the server's address with '-ip'");
    printUsage();
    return kInvocationError;
  }
  if (!sourceUsable(options)) return kInvocationError;
  // Begun before the settings are checked, so that a run they stop still
  // leaves its metrics.
  BeginRun(ctx, options.ip.front());
  checkNetworkSettings(options);
  // The run's probing shares its DNS answers from the first connection on.
  ctx.probing.answers.emplace();
  ListAhead list;
  list.Read(options);
  if (list.listed) ctx.probing.Start(list.listed->sites, options.port);
  // The files the server uses now, put back should a reload not take the new ones.
  const KeptFiles kept = KeepCertificateFiles(options.ip.front());
  logger::Log(logger::Info, "Retrieving details for order", options.orderid);
  const std::string failure = TakeOrder(ctx, soap::QueryOrder(options.orderid));
  if (!ctx.order.known) {
    // An answer whose files could not be written says which and why.
    if (failure.empty()) logger::Fail("Error while retrieving order details");
    logger::Fail("Error while retrieving order details:", failure);
  }

  // The workers examine what they hand-shook with while Nginx checks its
  // configuration and the list's messages go out. A list that could not
  // be read ahead ends the run here with its own message, before Nginx is
  // asked about the same file.
  if (ctx.probing.handshakes) ExamineEarly(ctx, *ctx.probing.handshakes);
  const source::Listing listed = list.Turn(options);
  askServer(ctx, kept);
  list.Release();
  for (const auto& doubt : listed.doubts)
    ctx.decisions.seen.doubts.push_back("the configuration was read only in part: " + doubt);
  if (workflow(ctx, listed.sites))
    reload(ctx, kept);
  else
    reloadIfStale(ctx, kept);

  // No website listed, or not one answered: the run has seen nothing of the
  // server, which the operator must look at.
  const Outcome& outcome = ctx.outcome;
  const bool nothingSeen = outcome.figures.websitesAnswering == 0;
  if (nothingSeen) {
    std::string line =
        "Please check that you have configured a valid certificate for all your SSL websites on IP address " +
        options.ip.String() + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // The new certificate was requested but is not on disk: the run has not
  // done its job, and a scheduler must notice. The next run installs it.
  if (!outcome.notInstalled.empty())
    logger::Fail("Certificate requested but not saved to disk:", outcome.notInstalled);
  for (const auto& failed : outcome.requestsFailed)
    logger::Log(logger::Warning, "The order is not in step with the websites:", failed);
  // A run that kept the deletion delay did not see the server as it is; nor
  // did one whose DNS lookups got no definite answer: it could not check the
  // names its websites show, and an outage that lasts must reach the scheduler.
  const bool delayHeld = !DelayHoldReasons(ctx.decisions.seen).empty() || !ctx.decisions.undecidedLookup.empty();
  return nothingSeen || delayHeld || !outcome.requestsFailed.empty() ? kRunFailed : 0;
}

}  // namespace reruzavazad
