// The operator's tools that depend only on their arguments: the metrics
// text, the deploy hook's setting and the delay's runs left.
#include <gtest/gtest.h>

#include "reruzavazad/deploy.h"
#include "reruzavazad/metrics.h"

using namespace reruzavazad;

TEST(Metrics, TextHoldsEveryFigure) {
  MetricsInput in;
  in.now = 1765800000.25;
  in.status = 1;
  in.lastSuccess = 1765700000;
  in.duration = 2.5;
  in.certificateEnd = 1797000000;
  in.certificateNames = 3;
  in.websitesListed = 4;
  in.websitesAnswering = 2;
  in.orderNames.emplace();
  for (auto [text, status] : {std::pair{"a.test", 3}, {"b.test", 3}, {"c.test", 8}, {"d.test", 12}}) {
    in.orderNames->emplace_back().VeltoOVSAN = text;
    in.orderNames->back().VeltoOVSANStatus = status;
  }
  in.delay = {{"gone.test", 2}, {"we\"ird\\.test", 6}};
  const std::string text = MetricsText(in);
  for (const char* line : {
           "reruzavazad_last_run_timestamp_seconds 1765800000.250\n",
           "reruzavazad_last_run_exit_status 1\n",
           "reruzavazad_last_success_timestamp_seconds 1765700000\n",
           "reruzavazad_run_duration_seconds 2.500\n",
           "reruzavazad_certificate_end_timestamp_seconds 1797000000\n",
           "reruzavazad_certificate_names 3\n",
           "reruzavazad_websites_listed 4\n",
           "reruzavazad_websites_answering 2\n",
           "reruzavazad_order_names{status=\"3\",state=\"approved_issued\"} 2\n",
           "reruzavazad_order_names{status=\"8\",state=\"cancelled\"} 1\n",
           "reruzavazad_order_names{status=\"0\",state=\"waiting_for_initiation\"} 0\n",
           "reruzavazad_order_names{status=\"12\",state=\"unknown\"} 1\n",
           "reruzavazad_deletion_delay_names 2\n",
           "reruzavazad_deletion_delay_runs_left{name=\"gone.test\"} 5\n",
           "reruzavazad_deletion_delay_runs_left{name=\"we\\\"ird\\\\.test\"} 1\n",
           "# TYPE reruzavazad_order_names gauge\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in:\n" << text;
}

TEST(Metrics, UnknownFiguresAreLeftOut) {
  MetricsInput in;  // no success yet, no certificate, order not fetched, no delay
  const std::string text = MetricsText(in);
  for (const char* family : {"last_success", "certificate_", "order_names", "runs_left"})
    EXPECT_EQ(text.find(family), std::string::npos) << family << " in:\n" << text;
  EXPECT_NE(text.find("reruzavazad_deletion_delay_names 0\n"), std::string::npos);
}

TEST(Metrics, LastSuccessOfAnEarlierFile) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  } cases[] = {
      {"", std::nullopt},
      {"reruzavazad_last_run_exit_status 0\nreruzavazad_last_success_timestamp_seconds 1765700000.5\n", 1765700000.5},
      {"reruzavazad_last_success_timestamp_seconds 17", 17},
      {"reruzavazad_last_success_timestamp_seconds_other 5\n", std::nullopt},
      {"reruzavazad_last_success_timestamp_seconds garbage\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LastSuccess(c.text), c.expected) << c.text;
}

TEST(Metrics, RunsLeftInTheDeletionDelay) {
  // Counted once: six more runs, the last of which cancels or deletes.
  for (auto [counted, left] : {std::pair{1, 6}, {5, 2}, {6, 1}, {9, 1}}) EXPECT_EQ(RunsLeft(counted), left) << counted;
}

TEST(DeployHook, ArgumentsOfTheSetting) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string setting;
    Words words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"/usr/local/bin/deploy", {"/usr/local/bin/deploy"}},
      {" /bin/deploy  --to\tmail ", {"/bin/deploy", "--to", "mail"}},
      {"/bin/deploy \"two words\" x\"y z\"", {"/bin/deploy", "two words", "xy z"}},
      {"/bin/deploy \"\"", {"/bin/deploy", ""}},
      // No shell: its characters are plain argument bytes.
      {"/bin/deploy $(id) ;rm", {"/bin/deploy", "$(id)", ";rm"}},
      // Inside double quotes \" is a quote and \\ a backslash; any other
      // backslash, and every one outside quotes, is itself.
      {R"(/bin/deploy "say \"hi\"" "a\\b" "c\d" e\"f")", {"/bin/deploy", "say \"hi\"", "a\\b", "c\\d", "e\\f"}},
      {R"(/bin/deploy "ends\\")", {"/bin/deploy", "ends\\"}},
      // "#" at the start of an unquoted word begins a note; elsewhere it is plain.
      {"/bin/deploy --all # reload the mail server", {"/bin/deploy", "--all"}},
      {"/bin/deploy a#b \"#quoted\"", {"/bin/deploy", "a#b", "#quoted"}},
      {"# nothing to run", {}},
  };
  for (const auto& c : cases) {
    auto words = HookArguments(c.setting);
    ASSERT_TRUE(words) << c.setting;
    EXPECT_EQ(*words, c.words) << c.setting;
  }
  EXPECT_FALSE(HookArguments("/bin/deploy \"open"));
  EXPECT_FALSE(HookArguments(R"(/bin/deploy "escaped end\")"));
}

TEST(DeployHook, TimeLimitSetting) {
  EXPECT_EQ(HookLimit(""), kDeployHookLimit);
  EXPECT_EQ(HookLimit("30"), std::chrono::seconds(30));
  EXPECT_EQ(HookLimit("86400"), std::chrono::seconds(86400));
  for (const char* bad : {"0", "-5", "ten", "10s", " 10", "-99999999999999999999999"}) EXPECT_FALSE(HookLimit(bad)) << bad;
  // Beyond a day, and beyond what the clock can hold: refused, not wrapped
  // round to a limit that kills the hook at once.
  for (const char* big : {"86401", "10000000000", "99999999999999999999999"}) {
    auto limit = HookLimit(big);
    ASSERT_FALSE(limit) << big;
    EXPECT_EQ(limit.error(), std::string("deploy_hook_timeout is more than 86400 seconds (a day): ") + big);
  }
}
