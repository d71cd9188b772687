/*
 * Checks which findings make a run's view of the websites too weak to count a name as gone, and in
 * which form DNS names are compared. DelayHoldReasons turns the numbers in Evidence into a list of
 * sentences; an empty list means that nothing holds the delay.
 */
#include "reruzavazad/evidence.h"

#include <gtest/gtest.h>

#include "platform/dnsname.h"

using reruzavazad::Evidence;
using Strings = std::vector<std::string>;

// When a run's view of the websites is no evidence that a name is gone, and
// what its warnings say.
TEST(Evidence, DaysThatHoldTheDeletionDelay) {
  // The number is that of the websites that answered, not of those listed, so the cases that
  // expect this text set answering to 3.
  const std::string defaultServer =
      "not one of the 3 websites that answered served a certificate of its own: each answered with the order's "
      "certificate (a default server in front of them?)";
  struct Case {
    const char* what;
    Evidence seen;
    // Order matters: doubts come before reasons drawn from the numbers. When nothing is listed or
    // nothing answers, that reason stands alone.
    Strings why;
  } cases[] = {
      {"a steady run", {.listed = 3, .answering = 3, .ownCertificates = 1, .namesChecked = 4, .namesHere = 1}, {}},
      {"no name went through the address test", {.listed = 3, .answering = 3, .ownCertificates = 3}, {}},
      {"nothing listed", {}, {"the source listed no website"}},
      {"nothing answered", {.listed = 3}, {"not one of the 3 websites answered"}},
      {"a default server in front of every website", {.listed = 4, .answering = 3}, {defaultServer}},
      {"a wrong -ip",
       {.listed = 2, .answering = 2, .ownCertificates = 2, .namesChecked = 3, .elsewhere = {"198.51.100.7", "192.0.2.1"},
        .ipList = "[192.0.2.10]"},
       {"not one of the names the websites show resolves to an -ip address [192.0.2.10]: they resolve to "
        "[192.0.2.1 198.51.100.7] (is -ip right?)"}},
      {"a configuration read in part comes first",
       {.listed = 3, .answering = 3, .doubts = {"the configuration was read only in part: a.conf:3: unexpected \"}\""}},
       {"the configuration was read only in part: a.conf:3: unexpected \"}\"", defaultServer}},
  };
  for (const auto& c : cases) EXPECT_EQ(reruzavazad::DelayHoldReasons(c.seen), c.why) << c.what;
}

TEST(DnsNames, CompareWithoutCaseAndFinalDot) {
  EXPECT_EQ(platform::DnsKey("Shop.Example.ORG."), "shop.example.org");
  EXPECT_EQ(platform::DnsKey("*.WILD.example"), "*.wild.example");
  // Only ASCII letters change; a byte above 127 is left as it is.
  EXPECT_EQ(platform::DnsKey("\xC3\x84-A.example"), "\xC3\x84-a.example");
  // The root name is nothing but its final dot, so its key is empty.
  EXPECT_EQ(platform::DnsKey("."), "");
  EXPECT_EQ(platform::WithoutFinalDot("Shop.Example."), "Shop.Example");
}
