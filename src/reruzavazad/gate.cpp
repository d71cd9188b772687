#include "reruzavazad/gate.h"

#include <cstdio>

#include "platform/utf8.h"

namespace reruzavazad {

namespace {

class RealGate final : public Gate {
 public:
  void Make(const std::vector<Change>&, const std::function<void()>& make) override { make(); }
};

class PlanningGate final : public Gate {
 public:
  void Make(const std::vector<Change>& changes, const std::function<void()>&) override {
    // Straight to standard output like the run's other result lines, also
    // with -q: the plan is what a dry run is for.
    std::string lines;
    for (const auto& change : changes) lines += PlanLine(change);
    std::fflush(stdout);
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

std::unique_ptr<Gate> ChooseGate(bool dryRun) {
  if (dryRun) return std::make_unique<PlanningGate>();
  return std::make_unique<RealGate>();
}

std::string PlanLine(const Change& change) {
  // Names and settings come from outside: shown, never sent to the terminal raw.
  return platform::Visible("Would " + change.verb + " " + change.target + ": " + change.reason) + "\n";
}

}  // namespace reruzavazad
