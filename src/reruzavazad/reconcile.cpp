#include "reruzavazad/reconcile.h"

#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "logger/logger.h"
#include "platform/pem.h"
#include "platform/resolver.h"
#include "platform/tls.h"
#include "platform/x509.h"
#include "reruzavazad/handshakes.h"
#include "reruzavazad/orderfiles.h"
#include "reruzavazad/probe.h"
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

// The names of the chosen source, which sourceUsable has accepted.
std::vector<std::string> websites(const Options& options) {
  if (options.source == "text") return source::Text(options.file);
  if (options.source == "nginx") return source::Nginx(options.file, options.ip.front(), options.port);
  return source::Apache(options.file, options.ip.front(), options.port);
}

// The list read before the order is asked, so that the websites are probed
// while the order service answers. Its messages, and the end of the run when
// reading it failed, wait in `held` for their turn (Taken). Not read ahead
// for the Apache source, whose configuration check may need the certificate
// files the order query writes.
struct ListAhead {
  logger::Held held;
  bool tried = false;
  std::optional<std::vector<std::string>> sites;  // none when not read ahead, or it failed
  std::optional<logger::Ended> failed;

  void Read(const Options& options) {
    if (options.source == "apache") return;
    tried = true;
    held.Start();
    try {
      sites = websites(options);
    } catch (const logger::Ended& ended) {
      failed = ended;
    }
    held.Stop();
  }

  // The list at its turn: the messages held back go out, and a failed
  // reading ends the run there; a list not read ahead is read now.
  std::vector<std::string> Taken(const Options& options) {
    if (!tried) return websites(options);
    held.Release();
    if (failed) throw *failed;
    return *sites;
  }
};

// The web server serves the new certificate only once it reloads; a list of
// names has no server behind it.
void reload(RunContext& ctx, const std::string& reason = "a new certificate was requested") {
  const Options& options = ctx.options;
  if (options.source == "text") return;
  ctx.gate.Make(Change{"reload", options.source, reason}, [&] {
    if (options.source == "nginx") source::NginxReload();
    if (options.source == "apache") source::ApacheReload(options.file);
  });
}

// A change on disk, or a server that still serves an older certificate of
// the order, calls for a reload even when the order did not change.
void reloadIfStale(RunContext& ctx) {
  const Options& options = ctx.options;
  if (options.source != "nginx" && options.source != "apache") return;
  if (auto why = reloadReason(ctx, options.ip.front(), options.port)) {
    logger::Log(logger::Info, "The web server must reload:", *why);
    reload(ctx, *why);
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

std::expected<platform::X509Ptr, std::string> orderCertificate(const std::string& pem) {
  // The block may hold several certificates one after the other; all must
  // parse, and the first is the order's.
  auto certs = platform::FirstBlockCertificates(pem);
  if (!certs) return std::unexpected(certs.error());
  return std::move(certs->front());
}

std::expected<std::string, std::string> certificateHash(const std::string& pem) {
  auto cert = orderCertificate(pem);
  if (!cert) return std::unexpected(cert.error());
  return getModulusHash(cert->get());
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
  if (list.sites) ctx.probing.Start(*list.sites, options.port);
  logger::Log(logger::Info, "Retrieving details for order", options.orderid);
  const std::string failure = TakeOrder(ctx, soap::QueryOrder(options.orderid));
  if (!ctx.order.known) {
    // An answer whose files could not be written says which and why.
    if (failure.empty()) logger::Fail("Error while retrieving order details");
    logger::Fail("Error while retrieving order details:", failure);
  }

  // The workers examine what they hand-shook with while the list's
  // messages go out.
  if (ctx.probing.handshakes) ExamineEarly(ctx, *ctx.probing.handshakes);
  const std::vector<std::string> sites = list.Taken(options);
  if (workflow(ctx, sites))
    reload(ctx);
  else
    reloadIfStale(ctx);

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
  return nothingSeen || !outcome.requestsFailed.empty() ? kRunFailed : 0;
}

}  // namespace reruzavazad
