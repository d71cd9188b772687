#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace platform {

namespace {

// State the signal handler needs; set before the handlers are installed.
int savedFd = -1;
termios saved{};
volatile sig_atomic_t active = 0;

constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::array<struct sigaction, kSignals.size()> previous{};

void restoreAndResend(int sig) {
  if (active) tcsetattr(savedFd, TCSANOW, &saved);
  active = 0;
  signal(sig, SIG_DFL);
  raise(sig);
}

// A process that ends through exit() while the echo is off (a fatal message)
// gets its terminal back too.
void restoreAtExit() {
  if (active) tcsetattr(savedFd, TCSANOW, &saved);
  active = 0;
}

void restoreHandlers() {
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous[i], nullptr);
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

EchoOff::EchoOff(int fd) {
  if (active || !IsTerminal(fd) || tcgetattr(fd, &saved) != 0) return;
  savedFd = fd;
  static const bool registered = std::atexit(restoreAtExit) == 0;
  (void)registered;
  struct sigaction action{};
  action.sa_handler = restoreAndResend;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], nullptr, &previous[i]);
    // A signal ignored from the start (SIGHUP under nohup) stays ignored.
    if (previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
  }
  // The handlers go in before the echo goes off, so no signal can find the
  // terminal silent with nobody to switch it back.
  active = 1;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSANOW: an answer typed ahead stays in the queue for its prompt.
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    active = 0;
    restoreHandlers();
    return;
  }
  owner = true;
}

EchoOff::~EchoOff() {
  if (!owner || !active) return;
  tcsetattr(savedFd, TCSANOW, &saved);
  active = 0;
  restoreHandlers();
}

}  // namespace platform
