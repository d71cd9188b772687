#include "reruzavazad/runend.h"

#include <chrono>

#include "logger/logger.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "reruzavazad/deploy.h"
#include "reruzavazad/installed.h"
#include "reruzavazad/metrics.h"
#include "reruzavazad/plan.h"
#include "reruzavazad/state.h"

namespace reruzavazad {

namespace {

void metricsAtFatalEnd(int status) { WriteMetrics(status); }

std::string installedCertificate(const std::string& ip) {
  return platform::ReadFile(CertificatePath(ip)).value_or("");
}

}  // namespace

void BeginRun(const std::string& ip) {
  State.figures.started = std::chrono::system_clock::now();
  State.figures.ip = ip;
  if (State.dryRun) return;
  logger::SetEndHook(metricsAtFatalEnd);
}

int FinishRun(int status) {
  if (!State.figures.started) return status;
  const std::string& ip = State.figures.ip;
  const std::string hook = platform::Setting("deploy_hook");
  // The hook is owed the installed certificate until it succeeded for it, so
  // a run that an Error ended before it, or that it failed in, leaves it to
  // the next run that ends here.
  const std::string installed = hook.empty() ? std::string() : installedCertificate(ip);
  const bool owed = !installed.empty() && DeployOwed(installed);
  if (State.dryRun) {
    if (!hook.empty() && (State.figures.newCertificatePlanned || owed)) MayChange("run", "deploy_hook", hook);
    return status;
  }
  logger::SetEndHook(nullptr);
  if (owed && !(RunDeployHook(ip) && RecordDeployed(installed))) status = 1;
  if (!WriteMetrics(status) && status == 0) status = 1;
  return status;
}

}  // namespace reruzavazad
