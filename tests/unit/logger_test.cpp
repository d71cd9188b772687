#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ends_run.h"

TEST(Logger, ValueForms) {
  EXPECT_EQ(logger::Message("a", 1, true), "a 1 true");
  EXPECT_EQ(logger::Message("ZOR/Veltoria version", 0.26, "(linux-amd64)"),
            "ZOR/Veltoria version 0.26 (linux-amd64)");
  // Shortest exact decimals, never an exponent.
  EXPECT_EQ(logger::Message(1.0, 2.5, -0.125, 0.3, 100000.0, 1e21, 1.5e-7),
            "1 2.5 -0.125 0.3 100000 1000000000000000000000 0.00000015");
  EXPECT_EQ(logger::text(5e-324), "0." + std::string(323, '0') + "5");  // the smallest subnormal, whole
  EXPECT_EQ(logger::Message(int64_t{-7}, 42u, false), "-7 42 false");
  EXPECT_EQ(logger::Message(logger::ErrorValue{"boom"}), "boom");
  EXPECT_EQ(logger::Message(std::vector<std::string>{"a", "b"}, std::vector<std::string>{}), "[a b] []");
  EXPECT_EQ(logger::Message(), "");
}

TEST(Logger, SeparatorLooksAtTextSoFar) {
  EXPECT_EQ(logger::Message("a", "", "b"), "a  b");
  EXPECT_EQ(logger::Message("", "a"), "a");
  EXPECT_EQ(logger::Message("", "", "a", ""), "a ");
  EXPECT_EQ(logger::Message("- ", "site"), "-  site");
}

TEST(Logger, SyslogLineHasTraditionalLocalHeader) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-05 09:07:02 UTC
  long long t = 1796461622;
  EXPECT_EQ(logger::SyslogLine(6, 4242, t, "hello"), "<6>Dec  5 09:07:02 [ZOR/Veltoria][4242]: hello\n");
  EXPECT_EQ(logger::SyslogLine(3, 1, t + 10 * 86400, "x\n"), "<3>Dec 15 09:07:02 [ZOR/Veltoria][1]: x\n");
  // Only the final line break ends the line; one inside is shown escaped.
  EXPECT_EQ(logger::SyslogLine(4, 1, t, "a\nb\x1b\n"), "<4>Dec  5 09:07:02 [ZOR/Veltoria][1]: a\\nb\\x1b\n");
}

#include <optional>

#include "syslog_capture.h"

namespace {

// The logger writing to a real system-log socket of the test.
class SyslogSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.emplace();
    logger::Verbose = logger::Quiet = false;
  }
  void TearDown() override {
    capture_.reset();
    logger::Verbose = logger::Quiet = false;
  }
  SyslogCapture::Sent received() { return capture_->take(); }
  std::optional<SyslogCapture> capture_;
};

using Sent = SyslogCapture::Sent;

}  // namespace

TEST_F(SyslogSocket, LevelTableAndSwitches) {
  struct Case {
    bool verbose, quiet;
    logger::Level level;
    bool printed;
    int severity;  // -1: nothing sent
  } cases[] = {
      {false, false, logger::Info, true, 6},     {false, true, logger::Info, false, 6},
      {false, true, logger::Notice, true, 5},    {false, true, logger::Warning, true, 4},
      {false, false, logger::Debug, false, -1},  {true, true, logger::Debug, true, 7},
  };
  for (const auto& c : cases) {
    logger::Verbose = c.verbose;
    logger::Quiet = c.quiet;
    testing::internal::CaptureStdout();
    logger::Log(c.level, "a", 1, true);
    std::string out = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(std::to_string(static_cast<int>(c.level)) + (c.quiet ? " quiet" : "") + (c.verbose ? " verbose" : ""));
    if (c.printed)
      EXPECT_THAT(out, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} a 1 true\n"));
    else
      EXPECT_EQ(out, "");
    Sent expected;
    if (c.severity >= 0) expected.emplace_back(c.severity, "a 1 true");
    EXPECT_EQ(received(), expected);
  }
}

TEST_F(SyslogSocket, ControlsAndStrayBytesFromOutsideAreShownEscaped) {
  // A hook's output or a website's name: no escape sequence, bell, line
  // break or 8-bit control reaches the terminal or the log as it is.
  const std::string from = std::string("hook: \x1b]0;owned\x07\x1b[2J red\r\nforged line\t\x7f ") +
                           "\xc2\x9b" + "31m \x9b \xff caf\xc3\xa9 \\x41";
  const std::string shown = "hook: \\x1b]0;owned\\x07\\x1b[2J red\\r\\nforged line\\t\\x7f \\u009b31m \\x9b \\xff "
                            "caf\xc3\xa9 \\x41";
  testing::internal::CaptureStdout();
  logger::Log(logger::Warning, from);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::EndsWith(" " + shown + "\n"));
  EXPECT_EQ(received(), (Sent{{4, shown}}));
  EXPECT_EXIT(EndsRun([&] { logger::Fail(from); }), testing::ExitedWithCode(1), "\\\\x1b\\]0;owned\\\\x07");
  testing::internal::CaptureStderr();
  logger::Plain(from + "\n");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::EndsWith(" " + shown + "\n"));
}

TEST_F(SyslogSocket, EmptyMessageIsStampAndBlank) {
  testing::internal::CaptureStdout();
  logger::Log(logger::Info);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::MatchesRegex("[0-9/]{10} [0-9:]{8} \n"));
}

TEST_F(SyslogSocket, FatalLevelsSendThenExit1) {
  for (logger::Level level : {logger::Emergency, logger::Alert, logger::Critical, logger::Error}) {
    EXPECT_EXIT(EndsRun([&] { logger::Log(level, "stop", "here"); }), testing::ExitedWithCode(1),
                "^[0-9/]{10} [0-9:]{8} stop here\n$");
  }
  // The child processes sent before exiting: severities 0 to 3.
  EXPECT_EQ(received(), (Sent{{0, "stop here"}, {1, "stop here"}, {2, "stop here"}, {3, "stop here"}}));
}

TEST_F(SyslogSocket, MissingSocketIsFatalForEveryLevel) {
  setenv("RERUZAVAZAD_SYSLOG", "/nonexistent/log.sock", 1);
  EXPECT_EXIT(EndsRun([] { logger::Log(logger::Debug, "x"); }), testing::ExitedWithCode(1),
              "Error connecting to syslog at /nonexistent/log.sock: no such socket "
              "\\(set RERUZAVAZAD_SYSLOG to the path of the system log's socket\\)\n$");
}

// A socket file that nobody reads any more (the log service stopped) is
// told from a missing one.
TEST_F(SyslogSocket, SocketNobodyReadsIsNamedSo) {
  const std::string dead = ::testing::TempDir() + "rz-dead-log.sock";
  unlink(dead.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  setenv("RERUZAVAZAD_SYSLOG", dead.c_str(), 1);
  EXPECT_EXIT(EndsRun([] { logger::Log(logger::Info, "x"); }), testing::ExitedWithCode(1),
              "Error connecting to syslog at .*rz-dead-log.sock: connection refused \\(nothing reads the socket\\) ");
  unlink(dead.c_str());
}

// Messages held back go out at their turn, in their order and form, a fatal
// one as the last, where it ends the run; unreleased ones are dropped.
TEST_F(SyslogSocket, HeldMessagesGoOutAtTheirTurn) {
  logger::Quiet = true;
  logger::Held held;
  held.Start();
  logger::Log(logger::Info, "Adding check for:", "a.test");
  logger::Log(logger::Warning, "Skipping a line");
  held.Stop();
  logger::Log(logger::Info, "Retrieving details for order", "X");
  EXPECT_EQ(received(), (Sent{{6, "Retrieving details for order X"}}));
  testing::internal::CaptureStdout();
  held.Release();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::EndsWith(" Skipping a line\n"));
  EXPECT_EQ(received(), (Sent{{6, "Adding check for: a.test"}, {4, "Skipping a line"}}));

  {
    logger::Held failing;
    failing.Start();
    logger::Log(logger::Info, "kept until dropped");
    EXPECT_THROW(logger::Fail("open x: No such file"), logger::Ended);
    failing.Stop();
  }
  logger::Log(logger::Info, "after");
  EXPECT_EQ(received(), (Sent{{6, "after"}}));

  // Kept with its turn: released, the messages before it go out, then it
  // ends the run.
  logger::Held kept;
  kept.Start();
  logger::Log(logger::Info, "listed", "a.test");
  EXPECT_THROW(logger::Fail("open list: No such file"), logger::Ended);
  kept.Stop();
  logger::Log(logger::Info, "asked");
  testing::internal::CaptureStderr();
  EXPECT_THROW(kept.Release(), logger::Ended);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::EndsWith(" open list: No such file\n"));
  EXPECT_EQ(received(), (Sent{{6, "asked"}, {6, "listed a.test"}, {3, "open list: No such file"}}));
}
