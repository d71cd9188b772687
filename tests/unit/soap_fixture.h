// A private installation for the order-client tests: a temporary tree with
// bin/ (the working directory while the test runs), etc/, lib/soap/,
// lib/html/, html/ and ssl/, and a datagram system-log socket that records
// what the client logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"
#include "syslog_capture.h"

class SoapInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/rz-soap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (auto dir : {"bin", "etc", "lib/soap", "lib/html", "html", "ssl"}) fs::create_directories(root_ / dir);
    previous_ = fs::current_path();
    fs::current_path(root_ / "bin");

    capture_.emplace();
    logger::Verbose = logger::Quiet = false;
    config::Conf = {};
    config::Conf.UserName = "user";
    config::Conf.Password = "secret";
    config::Conf.Environment = "testing";
  }

  void TearDown() override {
    std::filesystem::current_path(previous_);
    capture_.reset();
    logger::Verbose = logger::Quiet = false;
    config::Conf = {};
    std::filesystem::remove_all(root_);
  }

  // Writes a file of the installation, `rel` relative to its root.
  void put(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }

  std::string get(const std::string& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  bool exists(const std::string& rel) { return std::filesystem::exists(root_ / rel); }

  // Messages logged so far, as "<severity> <message>".
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (auto& [severity, message] : capture_->take()) out.push_back(std::to_string(severity) + " " + message);
    return out;
  }

  std::filesystem::path root_;
  std::filesystem::path previous_;
  std::optional<SyslogCapture> capture_;
};

// Standard-error lines without their date and time.
inline std::vector<std::string> unstamped(const std::string& err) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < err.size()) {
    size_t end = err.find('\n', from);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(from, end - from);
    // "2017/03/05 09:07:02 " is twenty characters.
    out.push_back(line.size() >= 20 && line[4] == '/' && line[13] == ':' ? line.substr(20) : line);
    from = end + 1;
  }
  return out;
}
