// The gate every change of a run goes through: files of the installation
// (certificate, chain, verification page, deletion-delay table, deploy
// record, metrics file, lock file), each change request and issuance, the
// reloads and the deploy hook. Two gates, chosen once when the run starts:
// the real one makes the change; the planning one (the dry run) prints
// "Would <verb> <target>: <reason>" for it on standard output and makes
// nothing. Everything that decides whether a change is due runs the same
// before either gate.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace reruzavazad {

// One line of a change: what it does, to what, and why.
struct Change {
  std::string verb;
  std::string target;
  std::string reason;
};

class Gate {
 public:
  virtual ~Gate() = default;

  // Makes the change that `make` performs, described by `changes` (one line
  // each, in the order the change makes them). What `make` leaves untouched
  // is what the caller finds after a planned change: start it as a change
  // that succeeded.
  virtual void Make(const std::vector<Change>& changes, const std::function<void()>& make) = 0;
  void Make(const Change& change, const std::function<void()>& make) { Make(std::vector{change}, make); }
};

// The gate of a run: the planning one for a dry run, else the real one.
std::unique_ptr<Gate> ChooseGate(bool dryRun);

// The plan line of a change, as the planning gate prints it.
std::string PlanLine(const Change& change);

}  // namespace reruzavazad
