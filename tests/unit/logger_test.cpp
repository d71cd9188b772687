#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

TEST(Logger, ValueForms) {
  EXPECT_EQ(logger::Message("a", 1, true), "a 1 true");
  EXPECT_EQ(logger::Message("ZOR/Veltoria version", 0.26, "(linux-amd64)"),
            "ZOR/Veltoria version 0.26 (linux-amd64)");
  EXPECT_EQ(logger::Message(1.0, 2.5, -0.125, 1e21), "1 2.5 -0.125 1e+21");
  EXPECT_EQ(logger::Message(int64_t{-7}, 42u, false), "-7 42 false");
  EXPECT_EQ(logger::Message(logger::Error{"boom"}), "boom");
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
}

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

// A datagram system-log socket in a temporary directory, named to the logger
// through RERUZAVAZAD_SYSLOG.
class SyslogSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("rz-log-" + std::to_string(getpid()) + ".sock");
    std::filesystem::remove(path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    setenv("RERUZAVAZAD_SYSLOG", path_.c_str(), 1);
    logger::Verbose = logger::Quiet = false;
  }
  void TearDown() override {
    close(fd_);
    std::filesystem::remove(path_);
    unsetenv("RERUZAVAZAD_SYSLOG");
    logger::Verbose = logger::Quiet = false;
  }
  // Priorities and messages received so far.
  std::vector<std::pair<int, std::string>> received() {
    std::vector<std::pair<int, std::string>> out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      std::string line(buf, n);
      int pri = std::stoi(line.substr(1));
      out.emplace_back(pri, line.substr(line.find("]: ") + 3));
    }
    return out;
  }
  std::filesystem::path path_;
  int fd_ = -1;
};

using Sent = std::vector<std::pair<int, std::string>>;

}  // namespace

TEST_F(SyslogSocket, LevelTableAndSwitches) {
  struct Case {
    bool verbose, quiet;
    std::string level;
    bool printed;
    int severity;  // -1: nothing sent
  } cases[] = {
      {false, false, "Info", true, 6},     {false, true, "Info", false, 6},
      {false, true, "Notice", true, 5},    {false, true, "Warning", true, 4},
      {false, false, "Debug", false, -1},  {true, true, "Debug", true, 7},
      {false, false, "error", true, 6},    {false, true, "debug", false, 6},
      {false, false, "Verbose", true, 6},
  };
  for (const auto& c : cases) {
    logger::Verbose = c.verbose;
    logger::Quiet = c.quiet;
    testing::internal::CaptureStdout();
    logger::Log(c.level, "a", 1, true);
    std::string out = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(c.level + (c.quiet ? " quiet" : "") + (c.verbose ? " verbose" : ""));
    if (c.printed)
      EXPECT_THAT(out, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} a 1 true\n"));
    else
      EXPECT_EQ(out, "");
    Sent expected;
    if (c.severity >= 0) expected.emplace_back(c.severity, "a 1 true\n");
    EXPECT_EQ(received(), expected);
  }
}

TEST_F(SyslogSocket, EmptyMessageIsStampAndBlank) {
  testing::internal::CaptureStdout();
  logger::Log("Info");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::MatchesRegex("[0-9/]{10} [0-9:]{8} \n"));
}

TEST_F(SyslogSocket, FatalLevelsSendThenExit1) {
  for (const char* level : {"Emergency", "Alert", "Critical", "Error"}) {
    EXPECT_EXIT(logger::Log(level, "stop", "here"), testing::ExitedWithCode(1),
                "^[0-9/]{10} [0-9:]{8} stop here\n$");
  }
  // The child processes sent before exiting: severities 0 to 3.
  EXPECT_EQ(received(), (Sent{{0, "stop here\n"}, {1, "stop here\n"}, {2, "stop here\n"}, {3, "stop here\n"}}));
}

TEST_F(SyslogSocket, MissingSocketIsFatalForEveryLevel) {
  setenv("RERUZAVAZAD_SYSLOG", "/nonexistent/log.sock", 1);
  EXPECT_EXIT(logger::Log("Debug", "x"), testing::ExitedWithCode(1), "Error connecting to syslog\n$");
}
