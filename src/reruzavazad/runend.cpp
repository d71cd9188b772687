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
  State.figures.certificateBefore = installedCertificate(ip);
  logger::SetEndHook(metricsAtFatalEnd);
}

int FinishRun(int status) {
  if (!State.figures.started) return status;
  const std::string& ip = State.figures.ip;
  if (State.dryRun) {
    // The plan shows the hook after the issuance it would follow.
    std::string hook = platform::Setting("deploy_hook");
    if (!hook.empty() && State.figures.newCertificatePlanned) MayChange("run", "deploy_hook", hook);
    return status;
  }
  logger::SetEndHook(nullptr);
  // Only a certificate that differs from the one the run found is new.
  const std::string now = installedCertificate(ip);
  if (!now.empty() && now != State.figures.certificateBefore && !RunDeployHook(ip)) status = 1;
  if (!WriteMetrics(status) && status == 0) status = 1;
  return status;
}

}  // namespace reruzavazad
