/*
 * Runs the name checks and the resolver beneath them against a DNS server in the same process. The
 * fixture's server points RERUZAVAZAD_NAMESERVER at itself when it is built, so it must exist
 * before the first lookup. A check gets its input from the options and the order held in the run
 * context; its outcome is read from ctx.decisions, from the captured log lines and, where the
 * absence of a lookup matters, from the list of questions the server heard. The tests outside the
 * fixture cover the name server setting and the hosts file, and handle the environment themselves.
 */
#include "reruzavazad/names.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "names_peers.h"
#include "platform/resolver.h"
#include "reruzavazad/context.h"

using namespace reruzavazad;
using testpeers::Sent;

namespace {

// Syslog severities: 6 is informational, 4 a warning. In the expected lists below, what the order
// says of a name comes at kInfo and a failed check at kWarning.
constexpr int kInfo = 6, kWarning = 4;

soap::VeltoOVSANDetail entry(const std::string& name, int64_t status) {
  soap::VeltoOVSANDetail d;
  d.VeltoOVSAN = name;
  d.VeltoOVSANStatus = status;
  return d;
}

ipAddr ips(std::vector<std::string> list) { return ipAddr{std::move(list)}; }

// Each test gets a new fixture, so decisions, questions and log lines do not pass from one test to
// the next. Tests may overwrite RERUZAVAZAD_NAMESERVER freely: the destructor of dns unsets it at
// the end whatever its value.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::Verbose = false;
    logger::Quiet = true;  // keeps Info lines off the test's standard output
    // The order's own domain. It is in the DNS table too, so a missing decision for it comes from
    // this setting and not from a failed lookup.
    order().OrderInfo.DomainName = "order.com";
  }
  void TearDown() override { logger::Quiet = false; }
  // A reference into ctx: what a test writes through it is what the next check reads.
  soap::OrderDetail& order() { return ctx.order.answer.Body.Command.Response.OrderDetail; }
  // The server addresses reach checkFqdn through options, from which ctx was built, so they must
  // be set before the call. They stay set until the next helper call replaces them.
  void checkFqdnAt(const ipAddr& ip, const std::string& url, const std::string& fqdn) {
    options.ip = ip;
    checkFqdn(ctx, url, fqdn);
  }
  std::vector<std::string> checkDNSAt(const ipAddr& ip, const std::string& url, const std::string& fqdn) {
    options.ip = ip;
    return checkDNS(ctx, url, fqdn);
  }

  // Members are built in this order and ctx takes both options and the gate, so it has to stay
  // below them.
  Options options;
  std::unique_ptr<Gate> gate = ChooseGate(false);
  RunContext ctx{options, *gate};

  SyslogCapture log;
  // For each name the first list holds A records, the second AAAA. nothing.com is known but has
  // neither, which gives an empty answer; none.com is left out on purpose of the table, which
  // gives NXDOMAIN. As com is the one top-level domain served, host.invalid fails at its TLD.
  testpeers::DnsServer dns{{
                               {"site.com", {{"127.0.1.10"}, {}}},
                               {"multi.com", {{"127.0.1.20", "127.0.1.10"}, {"2001:db8:0:0:0:0:0:5"}}},
                               {"other.com", {{"127.0.1.99"}, {}}},
                               {"v6only.com", {{}, {"2001:0db8:0000::0010"}}},
                               {"wild.com", {{"127.0.1.10"}, {}}},
                               {"wwwonly.com", {{"127.0.1.99"}, {}}},
                               {"www.wwwonly.com", {{"127.0.1.11"}, {}}},
                               {"order.com", {{"127.0.1.10"}, {}}},
                               {"nothing.com", {}},
                           },
                           {"com"}};
};

}  // namespace

TEST_F(Names, ResolverAnswersInStandardTextForm) {
  // IPv4 addresses come first, in the server's order and unsorted, then IPv6 in its shortest form:
  // 2001:db8:0:0:0:0:0:5 returns as 2001:db8::5.
  EXPECT_EQ(platform::LookupHost("multi.com."),
            (std::vector<std::string>{"127.0.1.20", "127.0.1.10", "2001:db8::5"}));
  // An address given as the name is its own answer; the table has no such name, so the server
  // could not have supplied it.
  EXPECT_EQ(platform::LookupHost("127.0.0.7"), std::vector<std::string>{"127.0.0.7"});
  // The server sends the labels ns, nic and com; the result joins them with dots and has no dot at
  // the end.
  EXPECT_EQ(platform::LookupNS("com."), std::vector<std::string>{"ns.nic.com"});
  auto missing = platform::LookupHost("none.com.");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "lookup none.com.: Domain name not found");
  EXPECT_TRUE(missing.error().definite);
}

// Only an answer of the DNS tells that a name is gone; a server that cannot
// be asked tells nothing, and the name checks remember that for the run.
TEST_F(Names, LookupFailuresAreDefiniteOnlyWhenTheDnsAnswered) {
  // Every row is a definite failure, be it NXDOMAIN (none.com, invalid) or an empty answer for
  // both families (nothing.com). The indefinite failures need another name server and follow after
  // the loop.
  struct Case {
    std::string what;
    std::function<platform::LookupResult()> lookup;
    bool definite;
  } cases[] = {
      {"no such name", [] { return platform::LookupHost("none.com."); }, true},
      {"no address of either family", [] { return platform::LookupHost("nothing.com."); }, true},
      {"no such top-level domain", [] { return platform::LookupNS("invalid."); }, true},
      {"no such address", [] { return platform::LookupAddr("not an address"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.lookup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().definite, c.definite) << result.error().text;
  }
  // none.com fails to resolve, but the DNS said so, hence nothing is noted as undecided.
  checkFqdnAt(ips({"127.0.1.10"}), "w", "none.com");
  EXPECT_EQ(ctx.decisions.undecidedLookup, "");

  setenv("RERUZAVAZAD_NAMESERVER", "127.0.0.1:1", 1);  // nothing listens: refused at once
  ctx.decisions.publicTlds.clear();  // the answers of the last server are not this one's
  for (auto result : {platform::LookupHost("site.com."), platform::LookupNS("com.")}) {
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().definite) << result.error().text;
  }
  // The top-level domain is asked before the address, so the failure that is kept names com. and
  // not site.com.
  checkFqdnAt(ips({"127.0.1.10"}), "w", "site.com");
  std::string first = ctx.decisions.undecidedLookup;
  EXPECT_THAT(first, testing::StartsWith("lookup com.: "));
  checkDNSAt(ips({"127.0.1.10"}), "w", "other.com");
  EXPECT_EQ(ctx.decisions.undecidedLookup, first) << "the first failure is kept";

  // A setting that cannot be read fails the lookup itself, with the variable and its value in the
  // text, and is not definite, because no server was asked.
  setenv("RERUZAVAZAD_NAMESERVER", "not an address", 1);
  auto bad = platform::LookupNS("com.");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text, testing::HasSubstr("RERUZAVAZAD_NAMESERVER \"not an address\""));
  EXPECT_FALSE(bad.error().definite);
}

// The port limits are tried from both sides: 65535 passes, 65536 and 0 do not. An IPv6 address
// needs brackets, since in ::1:53 the port cannot be told from the address; an IPv4 address must
// not have them. Host names and lists are refused.
TEST(NameServerSetting, OnlyAnAddressAndAPortIn1To65535) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"", true},
      {"127.0.0.1:53", true},
      {"192.0.2.53:65535", true},
      {"[::1]:53", true},
      {"[2001:db8::53]:1", true},
      {"dns.example.net:53", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:99999999999", false},
      {"127.0.0.1:+53", false},
      {"127.0.0.1:5x", false},
      {"::1:53", false},
      {"[::1]", false},
      {"[127.0.0.1]:53", false},
      {":53", false},
      {"127.0.0.1:53,127.0.0.2:53", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto checked = platform::CheckNameServer(c.value);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error(), "RERUZAVAZAD_NAMESERVER \"" + c.value +
                                     "\" is not an IP address and a port in 1-65535 (such as 127.0.0.1:53 or [::1]:53)");
    }
  }
}

// The hosts file (here named by c-ares's CARES_HOSTS) answers absolute
// names too, unless a name server of our own answers everything.
TEST(HostsFile, AnswersAbsoluteNamesWithoutANameServerOfOurOwn) {
  // The process id in the name keeps test runs at the same time from sharing the file.
  auto hosts = std::filesystem::temp_directory_path() / ("rz-hosts-" + std::to_string(getpid()));
  {
    std::ofstream out(hosts);
    // only-hosts.test stands on an IPv4 and an IPv6 line, its alias on the first only. site.com
    // gets an address here that differs from the server's below, so the result tells which source
    // answered.
    out << "# test hosts\n127.0.3.1 only-hosts.test alias.test\n::3 only-hosts.test\n127.0.3.2 site.com\n";
  }
  setenv("CARES_HOSTS", hosts.c_str(), 1);
  // With a name server set the hosts file would be passed over and the next lookups would fail.
  unsetenv("RERUZAVAZAD_NAMESERVER");
  EXPECT_EQ(platform::LookupHost("only-hosts.test."), (std::vector<std::string>{"127.0.3.1", "::3"}));
  EXPECT_EQ(platform::LookupHost("only-hosts.test"), (std::vector<std::string>{"127.0.3.1", "::3"}));
  EXPECT_EQ(platform::LookupHost("alias.test."), (std::vector<std::string>{"127.0.3.1"}));
  {
    testpeers::DnsServer dns({{"site.com", {{"127.0.1.10"}, {}}}}, {"com"});
    EXPECT_EQ(platform::LookupHost("site.com."), (std::vector<std::string>{"127.0.1.10"}));
  }
  unsetenv("CARES_HOSTS");
  std::filesystem::remove(hosts);
}

TEST_F(Names, CheckFqdnDecisions) {
  struct Case {
    std::string what;
    std::vector<std::string> fqdns;  // checked in order, all from website "w"
    std::vector<std::string> ip;
    std::map<std::string, std::string> actions;
    std::map<std::string, bool> wildcards;
    Sent messages;
  } cases[] = {
      {"resolves to the server", {"site.com"}, {"127.0.1.10"}, {{"site.com", "ADDITION"}}, {{"site.com", false}}, {}},
      {"order's own domain", {"order.com"}, {"127.0.1.10"}, {}, {}, {}},
      {"unknown TLD",
       {"host.invalid"},
       {"127.0.1.10"},
       {},
       {},
       {{kWarning, "- w The TLD .invalid from host.invalid is not a public/valid Top Level Domain (TLD)"}}},
      {"single label", {"com"}, {"127.0.1.10"}, {}, {}, {{kWarning, "- w The TLD .com from com is not a public/valid Top Level Domain (TLD)"}}},
      {"does not resolve", {"none.com"}, {"127.0.1.10"}, {{"none.com", "none"}}, {}, {{kWarning, "- w Can't resolve the IP address for none.com"}}},
      {"resolves elsewhere",
       {"other.com"},
       {"127.0.1.10", "127.0.1.11"},
       {{"other.com", "none"}},
       {},
       {{kWarning, "- w The name other.com does resolve to [127.0.1.99] and not [127.0.1.10 127.0.1.11]"}}},
      {"any address of several", {"multi.com"}, {"127.0.1.10"}, {{"multi.com", "ADDITION"}}, {{"multi.com", false}}, {}},
      {"IPv6 compressed, never equal to IPv4",
       {"multi.com", "v6only.com"},
       {"127.0.1.30"},
       {{"multi.com", "none"}, {"v6only.com", "none"}},
       {},
       {{kWarning, "- w The name multi.com does resolve to [127.0.1.20 127.0.1.10 2001:db8::5] and not [127.0.1.30]"},
        {kWarning, "- w The name v6only.com does resolve to [2001:db8::10] and not [127.0.1.30]"}}},
      {"wildcard adds its domain",
       {"*.wild.com"},
       {"127.0.1.10"},
       {{"*.wild.com", "none"}, {"wild.com", "ADDITION"}},
       {{"wild.com", true}},
       {}},
      {"wildcard falls back to www",
       {"*.wwwonly.com"},
       {"127.0.1.11"},
       {{"*.wwwonly.com", "none"}, {"www.wwwonly.com", "ADDITION"}},
       {{"www.wwwonly.com", true}},
       {{kWarning, "- w The name wwwonly.com does resolve to [127.0.1.99] and not [127.0.1.11]"}}},
      {"wildcard with neither form",
       {"*.none.com"},
       {"127.0.1.10"},
       {{"*.none.com", "none"}},
       {},
       {{kWarning, "- w Can't resolve the IP address for none.com"},
        {kWarning, "- w Can't resolve the IP address for www.none.com"}}},
      {"plain after wildcard keeps the flag",
       {"*.wild.com", "wild.com"},
       {"127.0.1.10"},
       {{"*.wild.com", "none"}, {"wild.com", "ADDITION"}},
       {{"wild.com", true}},
       {}},
      {"wildcard after plain sets the flag",
       {"wild.com", "*.wild.com"},
       {"127.0.1.10"},
       {{"*.wild.com", "none"}, {"wild.com", "ADDITION"}},
       {{"wild.com", true}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one context, so the decisions of the row before must go, or a flag already
    // set would skip the address test.
    ctx.decisions.actions.clear();
    ctx.decisions.wildcards.clear();
    // The names of a row build on each other: wild.com alone sets its flag to false and a later
    // *.wild.com raises it to true, while in the other order the true stays.
    for (const auto& fqdn : c.fqdns) checkFqdnAt(ips(c.ip), "w", fqdn);
    EXPECT_EQ(ctx.decisions.actions, c.actions);
    EXPECT_EQ(ctx.decisions.wildcards, c.wildcards);
    EXPECT_EQ(log.take(), c.messages);
  }
}

TEST_F(Names, OwnDomainAndDecidedNamesAskNoAddress) {
  checkFqdnAt(ips({"127.0.1.10"}), "w", "order.com");
  EXPECT_EQ(dns.questions(), std::vector<std::string>{});
  // A name whose flag is already set skips the address test, even when it
  // would resolve elsewhere.
  ctx.decisions.wildcards["other.com"] = false;
  checkFqdnAt(ips({"127.0.1.10"}), "w", "other.com");
  EXPECT_EQ(dns.questions(), std::vector<std::string>{"NS com"});
  EXPECT_EQ(ctx.decisions.actions["other.com"], "ADDITION");
  EXPECT_EQ(log.take(), Sent{});
}

TEST_F(Names, OrderStateOverridesAddition) {
  // Entries apply in list order. For site.com status 3 sets "none", then 9 logs its line and
  // leaves the action alone, so "none" stands. other.com is never checked here and its entry stays
  // silent.
  order().VeltoOVSANInfo.VeltoOVSANDetail = {entry("other.com", 1), entry("site.com", 3), entry("site.com", 9),
                                              entry("wild.com", 2)};
  checkFqdnAt(ips({"127.0.1.10"}), "w", "site.com");
  // The order's entry is matched against wild.com, the name that the wildcard adds, and turns its
  // "ADDITION" into "none".
  checkFqdnAt(ips({"127.0.1.10"}), "w", "*.wild.com");
  EXPECT_EQ(ctx.decisions.actions, (std::map<std::string, std::string>{
                               {"site.com", "none"}, {"*.wild.com", "none"}, {"wild.com", "none"}}));
  EXPECT_TRUE(ctx.decisions.reqIssue);
  EXPECT_EQ(log.take(), (Sent{{kInfo, "- site.com is already approved and issued"},
                              {kInfo, "- site.com was previously deleted from this order"},
                              {kInfo, "- wild.com is already approved but not issued"}}));
}

TEST_F(Names, CheckDetailStatusTable) {
  struct Row {
    int64_t status;
    std::string message;
    std::string action;
    bool reqIssue;
  } rows[] = {
      {0, "is waiting initiation", "verify", false},
      {1, "is waiting on meta-tag verification", "verify", false},
      {2, "is already approved but not issued", "none", true},
      {3, "is already approved and issued", "none", false},
      {4, "is listed with a unknown status", "none", false},
      {5, "is listed with a unknown status", "none", false},
      {6, "is listed with a unknown status", "none", false},
      {7, "is waiting for a phishing check", "none", false},
      {8, "was previously cancelled in this order", "ADDITION", false},
      {9, "was previously deleted from this order", "ADDITION", false},
      {10, "is listed with a unknown status", "none", false},
      {-1, "is listed with a unknown status", "none", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // Starting from "ADDITION" means that the rows for 8 and 9 expect the action left as it was.
    ctx.decisions.actions = {{"a.com", "ADDITION"}};
    // Put back for each row, so the true from status 2 cannot count for status 3.
    ctx.decisions.reqIssue = false;
    checkDetail(ctx, "a.com", entry("a.com", row.status));
    // Were the names not compared, status 3 would turn the "verify" of rows 0 and 1 into "none"
    // and log a second line.
    checkDetail(ctx, "a.com", entry("b.com", 3));  // another name: nothing
    EXPECT_EQ(ctx.decisions.actions["a.com"], row.action);
    EXPECT_EQ(ctx.decisions.reqIssue, row.reqIssue);
    EXPECT_EQ(log.take(), (Sent{{kInfo, "- a.com " + row.message}}));
  }
  // Names compare as the DNS compares them: the order's "A.Com." is a.com.
  ctx.decisions.actions = {{"a.com", "ADDITION"}};
  // The decision is stored under the name as checked: the whole map is compared, so an extra key
  // "A.Com." would fail the test.
  checkDetail(ctx, "a.com", entry("A.Com.", 3));
  EXPECT_EQ(ctx.decisions.actions, (std::map<std::string, std::string>{{"a.com", "none"}}));
  EXPECT_EQ(log.take(), (Sent{{kInfo, "- a.com is already approved and issued"}}));
}
