/*
 * Checks the command line parser: the accepted forms of an option, where parsing stops, and the
 * exact text given back when it fails or help is asked for. ParseArgs takes the whole argument
 * list, program name first, and returns either the options or an error whose output is ready to
 * print. One copy of the option listing serves the usage, error and help tests.
 */
#include "reruzavazad/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

using reruzavazad::ParseArgs;

namespace {

// The complete expected listing, in alphabetical order. An option that is added or reworded must
// be changed here too, to the byte. The one-letter switches have their help after a tab on the
// same line; the others have it on a line of its own after four spaces and a tab.
constexpr const char* kListing =
    "  -answers string\n"
    "    \tRead the answers of '-configure' or '-initiate' from this file instead of the console\n"
    "  -configure\n"
    "    \tUpdate configuration\n"
    "  -dry-run\n"
    "    \tShow what a run would change, without changing anything\n"
    "  -file string\n"
    "    \tLocation of the file with common names by line for source type 'text'\n"
    "  -https\n"
    "    \tUse https for meta-tag verification\n"
    "  -initiate\n"
    "    \tOrder initial certificate to retrieve order id\n"
    "  -ip value\n"
    "    \tAdd websites configured on this ip address\n"
    "  -json\n"
    "    \tWrite the status of '-status' as JSON\n"
    "  -orderid string\n"
    "    \tCorvane Veltoria order id QRVO0000000000\n"
    "  -port int\n"
    "    \tAdd websites configured on this port (default 443)\n"
    "  -q\tBe quiet\n"
    "  -source string\n"
    "    \tRetrieve list of common names from [apache,nginx,text] (default \"apache\")\n"
    "  -status\n"
    "    \tShow the certificate, the deletion delay and the settings without changing anything\n"
    "  -v\tVerbose output\n"
    "  -version\n"
    "    \tPrint the program name and version\n";

// -ip values outside the length limits log a notice; the logger needs a
// system-log socket, which unit tests do not have, so they stay within them.
}  // namespace

TEST(Options, UsageListingIsExact) { EXPECT_EQ(reruzavazad::Usage(), kListing); }

TEST(Options, DefaultsAndForms) {
  auto o = ParseArgs({"prog"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->source, "apache");
  EXPECT_EQ(o->port, 443);
  EXPECT_FALSE(o->https);

  // One or two dashes mean the same, and a value may follow "=" or be the next argument. A switch
  // takes a value only through "=", so "-https" leaves "-v=false" to be read as an option. A
  // repeated -ip adds to the list, while a repeated -source replaces the earlier value.
  o = ParseArgs({"prog", "--source=text", "-file", "list.txt", "-port=8443", "-https", "-v=false",
                 "--q", "-ip", "192.0.2.1", "-ip=192.0.2.2", "--ip", "192.0.2.3", "-orderid",
                 "QRVO0000000001", "-source", "nginx"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->source, "nginx");  // the last of two wins
  EXPECT_EQ(o->file, "list.txt");
  EXPECT_EQ(o->port, 8443);
  EXPECT_TRUE(o->https);
  EXPECT_FALSE(o->verbose);
  EXPECT_TRUE(o->quiet);
  EXPECT_EQ(o->ip.String(), "[192.0.2.1 192.0.2.2 192.0.2.3]");
  EXPECT_EQ(o->orderid, "QRVO0000000001");

  // The operator's tools are plain switches; -v is not a prefix of -version.
  o = ParseArgs({"prog", "-dry-run", "--status", "-json=true", "-version"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->dryRun && o->status && o->json && o->version);
  EXPECT_FALSE(o->verbose);
}

// "rest" ends the options, so "-port x" after it is not read: it raises no error and the port
// stays 443. "--" and a lone "-" end them as well, which is why "-bogus" is accepted after either.
TEST(Options, ParsingStopsAtFirstNonOption) {
  auto o = ParseArgs({"prog", "-v", "rest", "-port", "x"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->verbose);
  EXPECT_EQ(o->port, 443);
  o = ParseArgs({"prog", "-q", "--", "-bogus"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->quiet);
  o = ParseArgs({"prog", "-", "-bogus"});
  ASSERT_TRUE(o);
}

TEST(Options, ErrorsGiveLineThenHeadedListing) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"prog", "-x"}, "flag provided but not defined: -x"},
      {{"prog", "-port"}, "flag needs an argument: -port"},
      {{"prog", "-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"prog", "-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"prog", "-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"prog", "---v"}, "bad flag syntax: ---v"},
      {{"prog", "-ip"}, "flag needs an argument: -ip"},
  };
  for (const auto& c : cases) {
    auto o = ParseArgs(c.args);
    ASSERT_FALSE(o) << c.line;
    // The problem comes first on its own line, then the heading with the program name from the
    // first argument, then the full listing.
    EXPECT_EQ(o.error().output, c.line + "\nUsage of prog:\n" + kListing);
  }
}

// Control characters and bytes that are not valid UTF-8 are written as escapes, while valid
// printable UTF-8 is kept. A value with a line feed therefore still gives a one-line message: a,
// line feed, b is shown as "a\nb" in quotes. The case with a zero byte passes its length, 13,
// because a plain literal would end at that byte.
TEST(Options, BadValuesAreQuotedOnOneLine) {
  struct Case {
    std::string value, quoted;
  } cases[] = {
      {"", "\"\""},
      {"a\nb", "\"a\\nb\""},
      {"tab\there", "\"tab\\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\r\a\b\f\v", "\"\\r\\x07\\x08\\x0c\\x0b\""},
      {std::string("nul\0esc\x1b del\x7f", 13), "\"nul\\x00esc\\x1b del\\x7f\""},
      {"caf\xe9 \xff\xfe", "\"caf\\xe9 \\xff\\xfe\""},    // not UTF-8
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 stands
      {"a\xc2\x85" "b", "\"a\\u0085b\""},  // a C1 control
  };
  for (const auto& c : cases) {
    auto o = ParseArgs({"prog", "-port", c.value});
    ASSERT_FALSE(o) << c.quoted;
    const std::string& out = o.error().output;
    // Cuts at the first line feed, so a line break left unescaped in the value would shorten the
    // text and fail the comparison.
    EXPECT_EQ(out.substr(0, out.find('\n')), "invalid value " + c.quoted + " for flag -port: parse error");
    // The switch gets the same value through "=", as a separate argument would not be taken as its
    // value.
    o = ParseArgs({"prog", "-https=" + c.value});
    ASSERT_FALSE(o) << c.quoted;
    EXPECT_EQ(o.error().output.substr(0, o.error().output.find('\n')),
              "invalid boolean value " + c.quoted + " for -https: parse error");
  }
  // Names and arguments keep their form but not their line breaks.
  auto o = ParseArgs({"prog", "-x\ny"});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().output.starts_with("flag provided but not defined: -x\\ny\nUsage of prog:\n"));
  o = ParseArgs({"prog", "---\t"});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().output.starts_with("bad flag syntax: ---\\t\nUsage of prog:\n"));
}

// Help comes back on the error side like a failure, but without a problem line before the heading.
// The program name is printed as given, with its directory.
TEST(Options, HelpGivesHeadedListingOnly) {
  for (const char* h : {"-h", "-help", "--help"}) {
    auto o = ParseArgs({"/x/prog", h});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().output, std::string("Usage of /x/prog:\n") + kListing);
  }
}

TEST(Options, IpAddrExistsIsExact) {
  reruzavazad::ipAddr ip;
  ip.Set("192.0.2.1");
  ip.Set("2001:db8::1");
  EXPECT_TRUE(ip.Exists("192.0.2.1"));
  EXPECT_TRUE(ip.Exists("2001:db8::1"));
  EXPECT_FALSE(ip.Exists("192.0.2.10"));
  EXPECT_FALSE(ip.Exists("2001:DB8::1"));
  EXPECT_EQ(reruzavazad::ipAddr{}.String(), "[]");
}
