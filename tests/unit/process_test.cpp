#include "platform/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(Process, CapturesStandardOutputOfAnArgumentList) {
  // No shell: the argument reaches the program as one word, unexpanded.
  auto run = platform::RunProgram("printf", {"%s|", "a b", "$HOME", "*"});
  EXPECT_TRUE(run.ok()) << run.error;
  EXPECT_EQ(run.output, "a b|$HOME|*|");
  // Standard input is empty, not the terminal's.
  run = platform::RunProgram("cat", {});
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(run.ok());
  // Large output is read while the program writes it, on both pipes.
  run = platform::RunProgram("sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; echo x >&2"});
  EXPECT_EQ(run.output.size(), 1000000u);
  EXPECT_EQ(run.errors.size(), 1000002u);
  EXPECT_TRUE(run.errors.ends_with("x\n"));
}

TEST(Process, StandardErrorAsOneLine) {
  struct Case {
    std::string text, line;
  } cases[] = {
      {"", ""},
      {"AH00558: a\n", "AH00558: a"},
      {"  one\r\n\n\ttwo  \n", "one; two"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::OneLine(c.text), c.line) << c.text;
}

TEST(Process, StartedProgramGetsTheDefaultSigpipe) {
  // The run ignores SIGPIPE; a program it starts must not inherit that.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto run = platform::RunProgram("grep", {"^SigIgn:", "/proc/self/status"});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(run.ok()) << run.error;
  auto mask = std::stoull(run.output.substr(run.output.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << run.output;
}

TEST(Process, FailuresNameTheProgram) {
  auto dir = fs::temp_directory_path() / ("rz-process-" + std::to_string(getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "plain") << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;
    std::string output;
    std::string errors = "";
  } cases[] = {
      {"sh", {"-c", "echo partial; echo why >&2; exit 3"}, "\"sh\": exit status 3", "partial\n", "why\n"},
      {"sh", {"-c", "kill -9 $$"}, "\"sh\": signal: Killed", ""},
      {"no-such-program-rz", {}, "exec: \"no-such-program-rz\": executable file not found in $PATH", ""},
      {"", {}, "exec: \"\": executable file not found in $PATH", ""},
      {(dir / "plain").string(), {}, "exec: \"" + (dir / "plain").string() + "\": Permission denied", ""},
      {(dir / "none").string(), {}, "exec: \"" + (dir / "none").string() + "\": No such file or directory", ""},
  };
  for (const auto& c : cases) {
    auto run = platform::RunProgram(c.program, c.args);
    EXPECT_EQ(run.error, c.error) << c.program;
    EXPECT_EQ(run.output, c.output) << c.program;
    EXPECT_EQ(run.errors, c.errors) << c.program;
  }
  fs::remove_all(dir);
}

TEST(Process, SearchPathSkipsDirectoriesAndFilesThatCannotRun) {
  auto dir = fs::temp_directory_path() / ("rz-lookpath-" + std::to_string(getpid()));
  for (auto d : {"a", "b", "c"}) fs::create_directories(dir / d);
  fs::create_directories(dir / "a" / "tool");
  std::ofstream(dir / "b" / "tool") << "#!/bin/sh\n";
  std::ofstream(dir / "c" / "tool") << "#!/bin/sh\n";
  fs::permissions(dir / "c" / "tool", fs::perms::owner_all);
  std::string old = getenv("PATH");
  std::string path = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
  setenv("PATH", path.c_str(), 1);
  auto found = platform::LookPath("tool");
  setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, (dir / "c" / "tool").string());
  EXPECT_EQ(*platform::LookPath("./x/tool"), "./x/tool");
  fs::remove_all(dir);
}

// Reads the process id a test program wrote to `pidFile` and waits for that
// process to end, or finds it gone already: a kill is delivered on its own
// time (the wait only guards against a hang).
namespace {
void expectEnded(const fs::path& pidFile) {
  std::ifstream in(pidFile);
  pid_t child = 0;
  in >> child;
  fs::remove(pidFile);
  ASSERT_GT(child, 0);
  int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (ended < 0) {
    EXPECT_EQ(errno, ESRCH);
  } else {
    pollfd end{ended, POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 30000), 1) << "the program's child outlived the time limit";
    close(ended);
  }
}
}  // namespace

TEST(ProcessLimited, EnvironmentAddedAndBothStreamsCaptured) {
  auto run = platform::RunLimited("sh", {"-c", "echo out:$RZ_A; echo err:$RZ_B >&2; echo path:${PATH:+set}"},
                                  {"RZ_A=one two", "RZ_B=/x/y.pem"}, std::chrono::seconds(30), 1 << 20);
  EXPECT_TRUE(run.ok()) << run.error;
  EXPECT_EQ(run.output, "out:one two\nerr:/x/y.pem\npath:set\n");
  // An inherited entry of the same name gives way to the one handed over.
  ASSERT_EQ(setenv("RZ_A", "inherited", 1), 0);
  run = platform::RunLimited("sh", {"-c", "echo $RZ_A; env | grep -c '^RZ_A='"}, {"RZ_A=handed"},
                             std::chrono::seconds(30), 1 << 20);
  unsetenv("RZ_A");
  EXPECT_EQ(run.output, "handed\n1\n");
  // Output beyond the limit is read and dropped, so the program still ends.
  run = platform::RunLimited("head", {"-c", "300000", "/dev/zero"}, {}, std::chrono::seconds(30), 1000);
  EXPECT_TRUE(run.ok()) << run.error;
  EXPECT_EQ(run.output.size(), 1000u);
}

TEST(ProcessLimited, FailuresAndTheTimeLimit) {
  auto run = platform::RunLimited("sh", {"-c", "echo partial; exit 3"}, {}, std::chrono::seconds(30), 1 << 20);
  EXPECT_EQ(run.error, "\"sh\": exit status 3");
  EXPECT_EQ(run.output, "partial\n");
  run = platform::RunLimited("/nonexistent/hook", {}, {}, std::chrono::seconds(30), 1 << 20);
  EXPECT_NE(run.error.find("/nonexistent/hook"), std::string::npos) << run.error;

  // A program that outlives the limit is killed with what it started, even
  // a child that keeps the output pipe open.
  auto pidFile = fs::temp_directory_path() / ("rz-limited-" + std::to_string(getpid()));
  run = platform::RunLimited("sh", {"-c", "sleep 600 & echo $! > " + pidFile.string() + "; echo started; wait"}, {},
                             std::chrono::seconds(1), 1 << 20);
  EXPECT_EQ(run.error, "\"sh\": killed after the time limit of 1 seconds");
  EXPECT_EQ(run.output, "started\n");
  expectEnded(pidFile);
}

TEST(ProcessLimited, TimeLimitEndsWhatLeftTheGroupOrLostItsParent) {
  // One child leaves the group and the session; another is orphaned by the
  // subshell that started it. Neither may outlive the limit.
  auto dir = fs::temp_directory_path() / ("rz-escaped-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string away = (dir / "away").string(), orphan = (dir / "orphan").string();
  auto run = platform::RunLimited(
      "sh",
      {"-c", "setsid sleep 600 >/dev/null 2>&1 & echo $! > " + away + "; (sleep 600 >/dev/null 2>&1 & echo $! > " +
                 orphan + "); echo started; sleep 600"},
      {}, std::chrono::seconds(1), 1 << 20);
  EXPECT_EQ(run.error, "\"sh\": killed after the time limit of 1 seconds");
  EXPECT_EQ(run.output, "started\n");
  expectEnded(away);
  expectEnded(orphan);
  fs::remove_all(dir);
}

TEST(Process, ControlProgramKilledWithItsGroupAtTheTimeLimit) {
  auto pidFile = fs::temp_directory_path() / ("rz-control-" + std::to_string(getpid()));
  auto run = platform::RunProgram(
      "sh", {"-c", "sleep 600 & echo $! > " + pidFile.string() + "; echo started; echo waiting >&2; wait"},
      std::chrono::seconds(1));
  EXPECT_EQ(run.error, "\"sh\": killed after the time limit of 1 seconds");
  // Standard error stays apart from the output.
  EXPECT_EQ(run.output, "started\n");
  EXPECT_EQ(run.errors, "waiting\n");
  expectEnded(pidFile);
}

TEST(Process, DescendantThatKeepsAPipeOpenIsNotWaitedFor) {
  // The program ends at once; a child it leaves behind holds one of its
  // pipes. What the program wrote is taken, well before the limit.
  auto pidFile = fs::temp_directory_path() / ("rz-descendant-" + std::to_string(getpid()));
  for (std::string kept : {"2>/dev/null", ">/dev/null"}) {
    auto run = platform::RunProgram(
        "sh", {"-c", "echo dump; echo warning >&2; sleep 600 " + kept + " & echo $! > " + pidFile.string()},
        std::chrono::seconds(30));
    EXPECT_TRUE(run.ok()) << kept << ": " << run.error;
    EXPECT_EQ(run.output, "dump\n") << kept;
    EXPECT_EQ(run.errors, "warning\n") << kept;
    std::ifstream in(pidFile);
    pid_t child = 0;
    in >> child;
    if (child > 0) kill(child, SIGKILL);
  }
  fs::remove(pidFile);
}
