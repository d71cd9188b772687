#include "reruzavazad/runend.h"

#include <chrono>

#include "config/config.h"
#include "layout/layout.h"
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

void CheckInstallationFiles(const std::vector<std::string>& ip) {
  auto stop = [](const platform::FileError& error) {
    logger::Log("Error", "Error in the installation's files:", error.text);
  };
  // The settings are read where a failure cannot be told from an empty
  // value: nothing but a file will do.
  if (auto usable = platform::RegularOrAbsent(platform::SettingsFile); !usable) stop(usable.error());
  std::vector<std::string> files = {config::DataFile(),     "../etc/config.key",      "../etc/delete.data",
                                    layout::DeployedFile(), "../etc/local-roots.pem", "../lib/rootstore",
                                    "../lib/html/index.html", "../html/index.html"};
  for (const auto& name : platform::ListDirectory("../lib/soap").value_or(std::vector<std::string>{}))
    if (name.ends_with(".xml")) files.push_back("../lib/soap/" + name);
  if (!ip.empty()) {
    const std::string key = layout::KeyFile(ip.front());
    for (const auto& file : {key, layout::KeyBackup(key), layout::CsrFile(ip.front()),
                             layout::CertificateFile(ip.front()), layout::ChainFile(ip.front())})
      files.push_back(file);
  }
  for (const auto& file : files)
    if (auto usable = platform::NothingThatWaits(file); !usable) stop(usable.error());
}

void BeginRun(const std::string& ip) {
  // Settings that cannot work stop the run before it changes anything.
  for (auto check : {CheckMetricsSetting, CheckHookSettings})
    if (auto usable = check(); !usable)
      logger::Log("Error", "Error in " + std::string(platform::SettingsFile) + ":", usable.error());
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
