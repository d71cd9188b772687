// A datagram system-log socket for unit tests of code that logs: named to the
// logger through RERUZAVAZAD_SYSLOG, it keeps every message it receives.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "logger/logger.h"

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("rz-capture-" + std::to_string(getpid()) + ".sock");
    std::filesystem::remove(path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    setenv("RERUZAVAZAD_SYSLOG", path_.c_str(), 1);
    logger::Quiet = true;  // keep the test's own output readable
  }
  void TearDown() override {
    close(fd_);
    std::filesystem::remove(path_);
    unsetenv("RERUZAVAZAD_SYSLOG");
    logger::Quiet = false;
  }
  // The messages received so far, without their header.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      std::string line(buf, n);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line.substr(line.find("]: ") + 3));
    }
    return out;
  }
  std::filesystem::path path_;
  int fd_ = -1;
};
