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

// Every signal whose default action ends the process and that a handler
// can catch; the real-time signals follow at run time (SIGRTMIN is not a
// constant). SIGKILL cannot be caught, so nothing can mend the terminal then.
constexpr std::array kFixedSignals{SIGHUP,  SIGINT,    SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                                   SIGUSR1, SIGSEGV,   SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                   SIGXFSZ, SIGVTALRM, SIGPROF,   SIGIO,   SIGPWR,  SIGSYS};
constexpr int kMaxSignals = kFixedSignals.size() + 64;
std::array<int, kMaxSignals> signals{};
int signalCount = 0;
std::array<struct sigaction, kMaxSignals> previous{};

void listSignals() {
  if (signalCount) return;
  for (int sig : kFixedSignals) signals[signalCount++] = sig;
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && signalCount < kMaxSignals; ++sig) signals[signalCount++] = sig;
}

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
  for (int i = 0; i < signalCount; ++i) sigaction(signals[i], &previous[i], nullptr);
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
  listSignals();
  for (int i = 0; i < signalCount; ++i) {
    sigaction(signals[i], nullptr, &previous[i]);
    // A signal ignored from the start (SIGHUP under nohup, SIGPIPE) stays
    // ignored, and one handled already (a sanitizer's) keeps its handler.
    if (previous[i].sa_handler == SIG_DFL && !(previous[i].sa_flags & SA_SIGINFO))
      sigaction(signals[i], &action, nullptr);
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
  owner_ = true;
}

EchoOff::~EchoOff() {
  if (!owner_ || !active) return;
  tcsetattr(savedFd, TCSANOW, &saved);
  active = 0;
  restoreHandlers();
}

}  // namespace platform
