// The end of a run and the put-back of the certificate files: the metrics
// file is written once per run, an end raised while the run ends leaves the
// first status standing, and a put-back touches only the files the run
// replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "reruzavazad/context.h"
#include "reruzavazad/reloadproof.h"
#include "reruzavazad/runend.h"
#include "soap_fixture.h"

using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

class RunEnd : public SoapInstallation {
 protected:
  void SetUp() override {
    SoapInstallation::SetUp();
    options_.ip.list = {"192.0.2.10"};
    ctx_ = std::make_unique<reruzavazad::RunContext>(options_, *gate_);
    ctx_->outcome.figures.started = std::chrono::system_clock::now();
    ctx_->outcome.figures.ip = "192.0.2.10";
  }

  // The system log goes away: the next message ends the run.
  void loseSyslog() {
    capture_.reset();
    setenv("RERUZAVAZAD_SYSLOG", (root_ / "gone.sock").c_str(), 1);
  }

  reruzavazad::Options options_;
  std::unique_ptr<reruzavazad::Gate> gate_ = reruzavazad::ChooseGate(false);
  std::unique_ptr<reruzavazad::RunContext> ctx_;
};

TEST_F(RunEnd, MetricsAreWrittenOnceAndASecondEndLeavesTheFirstStatus) {
  // A metrics file the run refuses: its Warning cannot be sent either.
  put("etc/reruzavazad.conf", "metrics_file = relative.prom\n");
  loseSyslog();
  CaptureStderr();
  EXPECT_THROW(reruzavazad::FinishRun(*ctx_, 0), logger::Ended);
  // The end that follows finds the metrics tried: a setting that would
  // work now is not written a second time.
  const std::string metrics = (root_ / "run.prom").string();
  put("etc/reruzavazad.conf", "metrics_file = " + metrics + "\n");
  EXPECT_EQ(reruzavazad::EndedRun(*ctx_, 1), 1);
  EXPECT_FALSE(std::filesystem::exists(metrics));

  // A run an Error ended, whose metrics fail as the log is gone: the
  // second end is absorbed and the status of the first stands.
  reruzavazad::RunContext ended(options_, *gate_);
  ended.outcome.figures.started = std::chrono::system_clock::now();
  put("etc/reruzavazad.conf", "metrics_file = relative.prom\n");
  EXPECT_EQ(reruzavazad::EndedRun(ended, 7), 7);
  GetCapturedStderr();
}

TEST_F(RunEnd, APutBackRestoresOnlyTheFilesTheRunReplaced) {
  put("ssl/cert.pem", "old certificate\n");
  const reruzavazad::KeptFiles kept{{"../ssl/cert.pem", "old certificate\n", ""}, {"../ssl/ca.pem", std::nullopt, ""}};
  // Both differ from what was kept; only the certificate is the run's.
  put("ssl/cert.pem", "new certificate\n");
  put("ssl/ca.pem", "a chain the run did not write\n");

  auto none = reruzavazad::PutBackReplaced(*gate_, kept, {}, "a test");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(get("ssl/cert.pem"), "new certificate\n");

  auto back = reruzavazad::PutBackReplaced(*gate_, kept, {"../ssl/cert.pem"}, "a test");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back);
  EXPECT_EQ(get("ssl/cert.pem"), "old certificate\n");
  EXPECT_EQ(get("ssl/ca.pem"), "a chain the run did not write\n");

  // A chain that did not exist before and that the run wrote goes again.
  EXPECT_TRUE(*reruzavazad::PutBackReplaced(*gate_, kept, {"../ssl/ca.pem"}, "a test"));
  EXPECT_FALSE(exists("ssl/ca.pem"));
}

}  // namespace
