#include "reruzavazad/runend.h"

#include <chrono>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "reruzavazad/deploy.h"
#include "reruzavazad/installed.h"
#include "reruzavazad/metrics.h"

namespace reruzavazad {

namespace {

// The certificate file as the run leaves it: what it installed, else what
// is on disk.
std::string installedCertificate(const RunContext& ctx) {
  if (ctx.outcome.installed) return *ctx.outcome.installed;
  return platform::ReadFile(CertificatePath(ctx.outcome.figures.ip)).value_or("");
}

}  // namespace

void BeginRun(RunContext& ctx, const std::string& ip) {
  ctx.outcome.figures.started = std::chrono::system_clock::now();
  ctx.outcome.figures.ip = ip;
}

int FinishRun(RunContext& ctx, int status) {
  if (!ctx.outcome.figures.started) return status;
  const std::string hook = platform::Setting("deploy_hook");
  // The hook is owed the installed certificate until it succeeded for it, so
  // a run that an Error ended before it, or that it failed in, leaves it to
  // the next run that ends here. An issuance whose certificate the run does
  // not know (a planned one) may bring a new one.
  const std::string installed = hook.empty() ? std::string() : installedCertificate(ctx);
  const bool owed = !hook.empty() && (ctx.outcome.issuanceUnknown || (!installed.empty() && DeployOwed(installed)));
  if (owed) {
    ctx.gate.Make(Change{"run", "deploy_hook", hook}, [&] {
      if (!(RunDeployHook(ctx.outcome.figures.ip) && RecordDeployed(installed))) status = 1;
    });
  }
  if (!WriteMetrics(ctx, status) && status == 0) status = 1;
  return status;
}

int EndedRun(RunContext& ctx, int status) {
  if (ctx.outcome.figures.started) WriteMetrics(ctx, status);
  return status;
}

}  // namespace reruzavazad
