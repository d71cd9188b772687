/*
 * Checks how host names are taken from Apache's virtual host dump and how the control program is
 * run. The first test hands dump text straight to source::ApacheNames and compares both the names
 * and the log lines. The others write a small shell script that plays the control program, run
 * source::Apache and source::TryApacheReload against it, and read back the arguments it recorded.
 * Calls that must end the process run inside EXPECT_EXIT, so the test itself goes on.
 */
#include "source/apache.h"

#include <gtest/gtest.h>

#include "ends_run.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "log_capture.h"

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// The log lines are compared whole, so these texts must equal the ones logged, down to the
// trailing blank: an empty name is logged as kAdd alone.
const std::string kProcessing = "Processing virtual hosts on: ";
const std::string kAdd = "Adding check for: ";
const std::string kSkip = "Skipping default website";

// Builds one address section as the dump prints it. The list must not be empty, since its first
// name becomes the default server. The port in the name lines is separate from the one in the
// address, so a section for "*:8443" has to pass "8443" as well.
std::string section(const std::string& address, const Strings& names, const std::string& port = "443") {
  std::string out = address + "   is a NameVirtualHost\n         default server " + names.front() + " (/etc/apache2/a.conf:1)\n";
  for (const auto& n : names) out += "         port " + port + " namevhost " + n + " (/etc/apache2/a.conf:1)\n";
  return out;
}

class ApacheSource : public LogCapture {};

}  // namespace

TEST_F(ApacheSource, NamesOfTheAddressSections) {
  const std::string head = "VirtualHost configuration:\n";
  struct Case {
    const char* what;
    std::string dump;
    std::string ip;
    // Names in the order of the dump, with duplicates kept: A.example in two sections is expected
    // twice.
    Strings sites;
    // A skipped name is logged as added first and as skipped right after, so "default" gives two
    // lines here and no entry in sites.
    Strings log;
  } cases[] = {
      {"one section", head + section("192.0.2.10:443", {"a.example", "b.example"}), "192.0.2.10",
       {"a.example", "b.example"}, {kProcessing + "192.0.2.10:443", kAdd + "a.example", kAdd + "b.example"}},
      {"another address", head + section("192.0.2.10:443", {"a.example"}), "192.0.2.11", {}, {}},
      {"a foreign section in between",
       section("192.0.2.10:443", {"a.example"}) + section("192.0.2.11:443", {"x.example"}) +
           section("192.0.2.10:443", {"b.example"}),
       "192.0.2.10", {"a.example", "b.example"},
       {kProcessing + "192.0.2.10:443", kAdd + "a.example", kProcessing + "192.0.2.10:443", kAdd + "b.example"}},
      {"wildcard and _default_ sections count for every address",
       section("*:443", {"w.example"}) + section("192.0.2.10:443", {"a.example"}) +
           section("192.0.2.11:443", {"x.example"}) + section("_default_:443", {"d.example"}),
       "192.0.2.10", {"w.example", "a.example", "d.example"},
       {kProcessing + "*:443", kAdd + "w.example", kProcessing + "192.0.2.10:443", kAdd + "a.example",
        kProcessing + "_default_:443", kAdd + "d.example"}},
      {"a wildcard section of another port adds nothing",
       section("*:8443", {"b.example"}, "8443") + section("*:80", {"c.example"}, "80"), "192.0.2.10", {}, {}},
      {"names are bytes: Latin-1 and UTF-8 names whole (a stray byte shown escaped in the log)",
       section("192.0.2.10:443", {"caf\xe9.example", "b\xc3\xbc.example"}), "192.0.2.10",
       {"caf\xe9.example", "b\xc3\xbc.example"},
       {kProcessing + "192.0.2.10:443", kAdd + "caf\\xe9.example", kAdd + "b\xc3\xbc.example"}},
      {"names for other ports", section("192.0.2.10:443", {"a.example"}) + "port 80 namevhost p.example (x:1)\n",
       "192.0.2.10", {"a.example"}, {kProcessing + "192.0.2.10:443", kAdd + "a.example"}},
      {"a longer port is another port",
       section("192.0.2.10:4430", {"l.example"}, "4430") + "port 443 namevhost m.example (x:1)\n" +
           section("*:4430", {"n.example"}, "4430") + "port 443 namevhost o.example (x:1)\n",
       "192.0.2.10", {}, {}},
      {"another port closes the section",
       section("192.0.2.10:443", {"a.example"}) + section("192.0.2.10:8443", {"b.example"}, "8443"), "192.0.2.10",
       {"a.example"}, {kProcessing + "192.0.2.10:443", kAdd + "a.example"}},
      {"a host alone on its address is named on the address line",
       "192.0.2.10:443   a.example (/etc/apache2/a.conf:1)\n*:443\tdefault (/etc/apache2/d.conf:1)\n"
       "*:80   p.example (/etc/apache2/a.conf:9)\n192.0.2.10:443 is a NameVirtualHost\n",
       "192.0.2.10", {"a.example"},
       {kProcessing + "192.0.2.10:443", kAdd + "a.example", kProcessing + "*:443", kAdd + "default", kSkip,
        kProcessing + "192.0.2.10:443"}},
      {"default and veltoria skipped, exact words only",
       section("192.0.2.10:443", {"default", "veltoria", "Default", "veltoria.example"}), "192.0.2.10",
       {"Default", "veltoria.example"},
       {kProcessing + "192.0.2.10:443", kAdd + "default", kSkip, kAdd + "veltoria", kSkip, kAdd + "Default",
        kAdd + "veltoria.example"}},
      {"duplicates and case kept, aliases ignored",
       section("192.0.2.10:443", {"A.example"}) + "                 alias www.a.example\n" +
           section("192.0.2.10:443", {"A.example"}),
       "192.0.2.10", {"A.example", "A.example"},
       {kProcessing + "192.0.2.10:443", kAdd + "A.example", kProcessing + "192.0.2.10:443", kAdd + "A.example"}},
      {"the prefix without a blank after it; an empty name", "192.0.2.10:443 x\nport 443 namevhostx.example\nport 443 namevhost \nport 443 namevhost  (x:1)\n",
       "192.0.2.10", {""}, {kProcessing + "192.0.2.10:443", kAdd}},
      {"empty output", "", "192.0.2.10", {}, {}},
  };
  for (const auto& c : cases) {
    // The port is 443 in every case, so the sections for 80, 8443 and 4430 are the foreign ones.
    EXPECT_EQ(source::ApacheNames(c.dump, c.ip, 443), c.sites) << c.what;
    // Cases with an empty log follow cases that logged, so this relies on messages() giving only
    // the lines since the previous call. It has to be called once per case, even where nothing is
    // expected.
    EXPECT_EQ(messages(), c.log) << c.what;
  }
}

// Gives each test a directory that holds the script "ctl" and the file "args", to which every
// start of the script adds a line.
class ApacheControl : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    // The process id keeps test processes that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("rz-apache-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Removes the recorded arguments too; otherwise the next test in this process would find them
    // in front of its own.
    fs::remove_all(dir_);
    LogCapture::TearDown();
  }
  // A control program that records its arguments, prints `output` and
  // `errors` on standard error.
  std::string program(const std::string& output, int status = 0, const std::string& errors = "") {
    // The path is the same on every call, so a new program replaces the one before it.
    auto path = dir_ / "ctl";
    // Both texts become printf formats inside single quotes, so a backslash-n and a real line
    // break both print as a line break, while a quote or a percent sign would spoil the script.
    // The unnamed stream is closed at the end of the statement; a script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "args").string() << "\nprintf '" << output
                        << "'\nprintf '" << errors << "' >&2\nexit " << status << "\n";
    // A newly written file is not executable, and without this the script could not be started.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  // One element for each start of the script. echo joins the arguments with blanks, so "-k
  // graceful" does not show whether one or two arguments were passed.
  Strings args() {
    Strings out;
    std::ifstream in(dir_ / "args");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path dir_;
};

// The reload as the run makes it: a failure ends the run with its message.
static void apacheReload(const std::string& ctl) {
  if (auto reloaded = source::TryApacheReload(ctl); !reloaded) logger::Fail(reloaded.error());
}

TEST_F(ApacheControl, DumpAndGracefulRestartThroughTheGivenProgram) {
  auto ctl = program("192.0.2.10:443 is a NameVirtualHost\\n port 443 namevhost a.example (x:1)\\n");
  EXPECT_EQ(source::Apache(ctl, "192.0.2.10", 443), Strings{"a.example"});
  apacheReload(ctl);
  // Two lines in this order: the dump was asked for by source::Apache, the restart by the reload.
  EXPECT_EQ(args(), (Strings{"-D DUMP_VHOSTS", "-k graceful"}));
  EXPECT_EQ(messages(), (Strings{kProcessing + "192.0.2.10:443", kAdd + "a.example", "Reloading Apache HTTP Server"}));
}

// Standard error after a success is only recorded (Info: a quiet run stays
// quiet); after a failure it is the explanation in the Error line.
TEST_F(ApacheControl, StandardErrorOfTheControlProgram) {
  const std::string ah00558 = "AH00558: apache2: Could not reliably determine the server fully qualified domain name";
  auto ctl = program("192.0.2.10:443 is a NameVirtualHost\n port 443 namevhost a.example (x:1)\n", 0, ah00558 + "\n");
  EXPECT_EQ(source::Apache(ctl, "192.0.2.10", 443), Strings{"a.example"});
  // What the program wrote to standard error is logged under its path, ahead of the lines about
  // the names.
  EXPECT_EQ(messages(), (Strings{ctl + ": AH00558: apache2: Could not reliably determine the server fully qualified "
                                       "domain name",
                                 kProcessing + "192.0.2.10:443", kAdd + "a.example"}));
  // Replaces the script at the same path, so ctl in the expected text below still fits. The two
  // lines of explanation are expected in one message, joined by "; ".
  ctl = program("", 1, "AH00526: Syntax error on line 3 of /etc/apache2/sites-enabled/a.conf:\n"
                       "Invalid command NoSuch\n\n");
  // The expected text is a regular expression searched for in the child's standard error, so it
  // may cover just a part, and its dots match any character.
  EXPECT_EXIT(EndsRun([&] { apacheReload(ctl); }), ::testing::ExitedWithCode(1),
              "\"" + ctl + "\": exit status 1 AH00526: Syntax error on line 3 of /etc/apache2/sites-enabled/a.conf:; "
              "Invalid command NoSuch");
}

TEST_F(ApacheControl, FailingControlProgramEndsTheProcess) {
  // The text goes to standard output this time, and only the exit status is looked for in the
  // message.
  auto ctl = program("AH00526: Syntax error\\n", 1);
  EXPECT_EXIT(EndsRun([&] { source::Apache(ctl, "192.0.2.10", 443); }), ::testing::ExitedWithCode(1), "\"" + ctl + "\": exit status 1");
  EXPECT_EXIT(EndsRun([&] { apacheReload(ctl); }), ::testing::ExitedWithCode(1), "\"" + ctl + "\": exit status 1");
  EXPECT_EXIT(EndsRun([&] { source::Apache(dir_.string() + "/missing", "192.0.2.10", 443); }), ::testing::ExitedWithCode(1),
              "exec: \"" + dir_.string() + "/missing\": No such file or directory");
  // Copied into a string, because the pointer from getenv may no longer hold the old value after
  // setenv.
  std::string path = getenv("PATH");
  // An empty program name stands for apachectl looked up in PATH. With this directory as the whole
  // PATH, an Apache installed on the test machine cannot be found.
  setenv("PATH", dir_.c_str(), 1);
  EXPECT_EXIT(EndsRun([&] { source::Apache("", "192.0.2.10", 443); }), ::testing::ExitedWithCode(1),
              "exec: \"apachectl\": executable file not found in \\$PATH");
  // PATH belongs to the whole process, so later tests need it back. EXPECT_EXIT does not leave the
  // test on a failure, so this line is still reached.
  setenv("PATH", path.c_str(), 1);
}
