#include "reruzavazad/run.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "config/config.h"
#include "config/dialogue.h"
#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "platform/workdir.h"
#include "reruzavazad/context.h"
#include "reruzavazad/initiate.h"
#include "reruzavazad/reconcile.h"
#include "reruzavazad/runend.h"
#include "reruzavazad/status.h"
#include "update/update.h"

namespace reruzavazad {

namespace {

// A configuration file that exists but cannot be decrypted is not a first
// run: an unattended run says why and stops, instead of starting a dialogue
// that can only fail. On a terminal, or with -configure (answers piped on
// purpose), the dialogue follows the warning.
void undecryptable(const std::string& why, bool configure) {
  const std::string message = "The configuration " + config::DataFile() + " cannot be decrypted: " + why;
  if (!configure && !platform::IsTerminal(0))
    logger::Fail(message + "; standard input is not a terminal, so no new configuration is asked for");
  logger::Log(logger::Warning, message);
}

// One run at a time per installation, from before the first file is read
// to the end of the process. The lock file is made once, by the first run
// that finds none; until then the lock of the directory that holds it keeps
// the others out, which is all a planned lock file leaves the run.
void lockInstallation(Gate& gate, platform::FileLock& lock) {
  std::optional<std::expected<bool, platform::FileError>> held;
  if (!platform::Exists(layout::LockFile()))
    gate.Make(Change{"create", layout::LockFile(), "runs on this installation take their turns by it"},
              [&] { held = lock.Acquire(); });
  if (!held) held = lock.AcquireExisting();
  if (!*held) logger::Fail("Error locking the installation:", held->error().text);
  if (!**held) logger::Fail("Another run is in progress on this installation");
}

// An initial order from an answers file reads nothing from the console, so
// it cannot fall back to the dialogue of an installation not configured yet.
bool unattendedOrder(const Options& options) {
  if (options.configure || options.answers.empty()) return true;
  logger::Log(logger::Notice, "No configuration found: configure the installation first with '-configure -answers'");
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
    logger::Log(logger::Notice, "The answers file " + file + " is refused, nothing was written: " + done.error());
    return kInvocationError;
  }
  logger::Log(logger::Info, "The configuration was written from the answers file " + file);
  return 0;
}

int runMode(RunContext& ctx) {
  const Options& options = ctx.options;
  // Every file of the installation is named from its bin directory: a run
  // started from cron's home or through a link must not work on the
  // ../etc of wherever it stands.
  if (auto entered = platform::EnterExecutableDirectory(); !entered)
    logger::Fail("Error entering the installation's bin directory:", entered.error());
  logger::Log(logger::Info, "ZOR/Veltoria version", kVersion, "(linux-amd64)");
  // Reads only, under a shared lock of its own.
  if (options.status) return Status(options);
  // The dry run is the plan of a reconciliation run and of nothing else.
  if (options.dryRun && (options.configure || options.initiate)) {
    logger::Log(logger::Notice, "A dry run plans a reconciliation run only: leave out '-configure' and '-initiate'");
    return kInvocationError;
  }
  if (!options.answers.empty() && !options.configure && !options.initiate) {
    logger::Log(logger::Notice, "'-answers' goes with '-configure' or '-initiate'");
    return kInvocationError;
  }
  platform::FileLock lock(layout::LockFile());
  lockInstallation(ctx.gate, lock);
  CheckInstallationFiles(options.ip.list);
  // A key that exists but cannot be used would make the stored configuration
  // look missing: stop before any question instead of asking everything again.
  if (auto key = config::CheckKey(); !key) logger::Fail(key.error());
  // A dry run asks nothing: it needs a configured installation.
  if (options.dryRun && (!config::Read() || config::Conf.UserName.empty()))
    logger::Fail("No configuration found: configure the installation before a dry run");
  if (auto exposed = config::KeyExposure(); !exposed.empty()) logger::Log(logger::Warning, exposed);
  // The dialogue is the whole of a configuration run: the new values take
  // effect at the next start.
  if (auto read = config::Read(); !read) {
    if (config::Stored()) undecryptable(read.error(), options.configure);
    if (!unattendedOrder(options)) return kInvocationError;
    logger::Log(logger::Info, "No configuration found, starting initial configuration.");
    return configure(options);
  }
  if (config::Conf.UserName.empty() || options.configure) {
    if (!unattendedOrder(options)) return kInvocationError;
    return configure(options);
  }
  // A newer release is installed instead of any other work: the next run
  // starts the new program.
  if (update::Check(kVersion)) {
    ctx.gate.Make(Change{"upgrade", "reruzavazad",
                         "the download site announces version " + logger::text(update::info.Version)},
                  [] { update::Upgrade(); });
    return 0;
  }
  // The initial order is a mode of its own and never a reconciliation.
  if (options.initiate) {
    if (options.ip.empty()) {
      logger::Log(logger::Notice, "Please initiate with '-ip'");
      return kInvocationError;
    }
    return Initiate(options.ip.front(), options.answers);
  }
  return FinishRun(ctx, Reconcile(ctx));
}

}  // namespace

int Run(const Options& options) {
  // The choice of the gate, once: the planning one for a dry run.
  std::unique_ptr<Gate> gate = ChooseGate(options.dryRun);
  RunContext ctx(options, *gate);
  try {
    return runMode(ctx);
  } catch (const logger::Ended& ended) {
    // Straight out from here, with the run context as it stands: the
    // probe's workers that still hand-shake are not waited for.
    std::exit(EndedRun(ctx, ended.status));
  }
}

}  // namespace reruzavazad
