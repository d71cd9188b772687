#include "reruzavazad/run.h"

#include "config/config.h"
#include "config/dialogue.h"
#include "logger/logger.h"
#include "platform/filelock.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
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

// An initial order from an answers file reads nothing from the console, so
// it cannot fall back to the dialogue of an installation not configured yet.
bool unattendedOrder(const Options& options) {
  if (options.configure || options.answers.empty()) return true;
  logger::Log("Notice", "No configuration found: configure the installation first with '-configure -answers'");
  return false;
}

// The configuration run: the dialogue on the console, or its answers from
// the -answers file. A refused file writes nothing.
int configure(const Options& options) {
  if (options.answers.empty()) {
    config::Update();
    return 0;
  }
  const std::string file = platform::Quote(options.answers);
  if (auto done = config::UpdateFrom(options.answers); !done) {
    logger::Log("Notice", "The answers file " + file + " is refused, nothing was written: " + done.error());
    return kInvocationError;
  }
  logger::Log("Info", "The configuration was written from the answers file " + file);
  return 0;
}

}  // namespace

int Run(const Options& options) {
  // Reads only, under a shared lock of its own.
  if (options.status) return Status(options);
  if (options.dryRun && (options.configure || options.initiate)) {
    logger::Log("Notice", "A dry run plans a reconciliation run only: leave out '-configure' and '-initiate'");
    return 2;
  }
  if (!options.answers.empty() && !options.configure && !options.initiate) {
    logger::Log("Notice", "'-answers' goes with '-configure' or '-initiate'");
    return kInvocationError;
  }
  // One run at a time per installation, from before the first file is read
  // to the end of the process.
  // A dry run creates no file, not even the lock's.
  platform::FileLock lock(kLockFile);
  auto held = options.dryRun ? lock.AcquireExisting() : lock.Acquire();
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
    if (!unattendedOrder(options)) return kInvocationError;
    logger::Log("Info", "No configuration found, starting initial configuration.");
    return configure(options);
  }
  if (config::Conf.UserName.empty() || options.configure) {
    if (!unattendedOrder(options)) return kInvocationError;
    return configure(options);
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
    return Initiate(options.ip.front(), options.answers);
  }
  State.dryRun = options.dryRun;
  return FinishRun(Reconcile(options));
}

}  // namespace reruzavazad
