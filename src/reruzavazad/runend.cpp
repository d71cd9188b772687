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

namespace reruzavazad {

namespace {

// The certificate file as the run leaves it: what it installed, else what
// is on disk.
std::string installedCertificate(const RunContext& ctx) {
  if (ctx.outcome.installed) return *ctx.outcome.installed;
  return platform::ReadFile(CertificatePath(ctx.outcome.figures.ip)).value_or("");
}

}  // namespace

void CheckInstallationFiles(const std::vector<std::string>& ip) {
  auto stop = [](const platform::FileError& error) { logger::Fail("Error in the installation's files:", error.text); };
  // The settings are read where a failure cannot be told from an empty
  // value: nothing but a file will do.
  if (auto usable = platform::RegularOrAbsent(platform::SettingsFile); !usable) stop(usable.error());
  std::vector<std::string> files = {config::DataFile(),     layout::ConfigKeyFile(), layout::DelayFile(),
                                    layout::DeployedFile(), layout::LocalRoots(),    layout::RootStore(),
                                    layout::PageTemplate(), layout::PageFile()};
  for (const auto& name : platform::ListDirectory(layout::RequestTemplateDir()).value_or(std::vector<std::string>{}))
    if (name.ends_with(".xml")) files.push_back(layout::RequestTemplateDir() + "/" + name);
  if (!ip.empty()) {
    const std::string key = layout::KeyFile(ip.front());
    for (const auto& file : {key, layout::KeyBackup(key), layout::CsrFile(ip.front()),
                             layout::CertificateFile(ip.front()), layout::ChainFile(ip.front())})
      files.push_back(file);
  }
  for (const auto& file : files)
    if (auto usable = platform::NothingThatWaits(file); !usable) stop(usable.error());
}

void BeginRun(RunContext& ctx, const std::string& ip) {
  // Settings that cannot work stop the run before it changes anything.
  for (auto check : {CheckMetricsSetting, CheckHookSettings})
    if (auto usable = check(); !usable)
      logger::Fail("Error in " + std::string(platform::SettingsFile) + ":", usable.error());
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
