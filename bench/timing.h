// Best-of-N timing of one piece of work for the reader benchmarks: wall
// time, and processor time of this process and its children, which is the
// steadier figure on a busy machine.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

struct Times {
  double wall = 1e9;  // best elapsed time
  double cpu = 1e9;   // best processor time of this process and its children
};

inline double cpuSeconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

template <class F>
Times best(int runs, F&& f) {
  Times out;
  for (int i = 0; i < runs; ++i) {
    double cpu = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    out.wall = std::min(out.wall, took.count());
    out.cpu = std::min(out.cpu, cpuSeconds() - cpu);
  }
  return out;
}
