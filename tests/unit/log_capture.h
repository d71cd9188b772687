// A test fixture for code that logs: a system-log capture for the test's
// lifetime, with the console kept quiet.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "syslog_capture.h"

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.emplace();
    logger::Quiet = true;  // keep the test's own output readable
  }
  void TearDown() override {
    capture_.reset();
    logger::Quiet = false;
  }
  // The messages received so far, without their header.
  std::vector<std::string> messages() { return capture_->messages(); }

  std::optional<SyslogCapture> capture_;
};
