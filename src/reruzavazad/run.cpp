#include "reruzavazad/run.h"

#include "config/config.h"
#include "config/dialogue.h"
#include "logger/logger.h"
#include "platform/filelock.h"
#include "platform/terminal.h"
#include "reruzavazad/initiate.h"
#include "reruzavazad/reconcile.h"
#include "reruzavazad/runend.h"
#include "reruzavazad/state.h"
#include "reruzavazad/status.h"
#include "update/update.h"

namespace reruzavazad {

namespace {

constexpr const char* kLockFile = "../etc/.lock";

// A configuration file that exists but cannot be decrypted is not a first
// run: an unattended run says why and stops, instead of starting a dialogue
// that can only fail. On a terminal, or with -configure (answers piped on
// purpose), the dialogue follows the warning.
void undecryptable(const std::string& why, bool configure) {
  const std::string message = "The configuration " + config::DataFile() + " cannot be decrypted: " + why;
  if (!configure && !platform::IsTerminal(0))
    logger::Log("Error", message + "; standard input is not a terminal, so no new configuration is asked for");
  logger::Log("Warning", message);
}

}  // namespace

int Run(const Options& options) {
  // Reads only, under a shared lock of its own.
  if (options.status) return Status(options);
  if (options.dryRun && (options.configure || options.initiate)) {
    logger::Log("Notice", "A dry run plans a reconciliation run only: leave out '-configure' and '-initiate'");
    return 2;
  }
  // One run at a time per installation, from before the first file is read
  // to the end of the process.
  // A dry run creates no file, not even the lock's.
  platform::FileLock lock(kLockFile);
  auto held = options.dryRun ? lock.acquireExisting() : lock.acquire();
  if (!held) logger::Log("Error", "Error locking the installation:", held.error().text);
  if (!*held) logger::Log("Error", "Another run is in progress on this installation");
  CheckInstallationFiles(options.ip.list);
  // A key that exists but cannot be used would make the stored configuration
  // look missing: stop before any question instead of asking everything again.
  if (auto key = config::CheckKey(); !key) logger::Log("Error", key.error());
  // A dry run asks nothing and writes nothing: it needs a configured installation.
  if (options.dryRun && (!config::Read() || config::Conf.UserName.empty()))
    logger::Log("Error", "No configuration found: configure the installation before a dry run");
  if (auto exposed = config::KeyExposure(); !exposed.empty()) logger::Log("Warning", exposed);
  // The dialogue is the whole of a configuration run: the new values take
  // effect at the next start.
  if (auto read = config::Read(); !read) {
    if (config::Stored()) undecryptable(read.error(), options.configure);
    logger::Log("Info", "No configuration found, starting initial configuration.");
    config::Update();
    return 0;
  }
  if (config::Conf.UserName.empty() || options.configure) {
    config::Update();
    return 0;
  }
  // A newer release is installed instead of any other work: the next run
  // starts the new program. A dry run sends the order query and nothing else.
  if (!options.dryRun && update::Check(kVersion)) {
    update::Upgrade();
    return 0;
  }
  // The initial order is a mode of its own and never a reconciliation.
  if (options.initiate) {
    if (options.ip.empty()) {
      logger::Log("Notice", "Please initiate with '-ip'");
      return kInvocationError;
    }
    return Initiate(options.ip.front());
  }
  State.dryRun = options.dryRun;
  return FinishRun(Reconcile(options));
}

}  // namespace reruzavazad
