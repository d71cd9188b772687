// The console terminal: switching the echo of typed characters off for a
// hidden answer, and back on whatever way the reading ends, including an
// interrupt or a termination signal.
#pragma once

namespace platform {

bool IsTerminal(int fd);

// While alive, characters typed on terminal `fd` are not echoed. The saved
// settings are put back by the destructor, and by a handler of every
// catchable signal that would end the process (SIGINT, SIGTERM, SIGHUP,
// SIGUSR1, SIGALRM, the real-time signals and the rest), which then lets the
// signal end the process as it would have; a signal the process ignores or
// handles itself keeps that. Does nothing when `fd` is not a terminal.
struct EchoOff {
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool owner_ = false;  // this guard switched the echo off
};

}  // namespace platform
