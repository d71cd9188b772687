/*
 * Checks how site names are read from an Nginx configuration, which nginx program is chosen, and
 * how the reload and configuration test commands behave. Most configuration cases run as text
 * through source::parser into source::NginxListing, with a fixed table answering host name
 * lookups; one case reads real files with an include. The command cases make a temporary directory
 * the whole PATH and put a shell script called nginx in it, so they check the arguments the script
 * records or the output it produces. Log lines pass through LogCapture, and the tests read them
 * back with messages() after the call that produced them.
 */
#include "source/nginx.h"

#include <gtest/gtest.h>

#include "ends_run.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "log_capture.h"
#include "text_reader.h"

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// The two lines a matching listen value can log: kAdd followed by the chosen name, or kNoName when
// the block has no usable one.
const std::string kAdd = "Adding check for: ";
const std::string kNoName = "Not adding check for unknown server block, no server name specified";

// Listen host names as a resolver would give them.
std::expected<std::vector<std::string>, std::string> lookup(const std::string& host) {
  if (host == "localhost") return Strings{"127.0.0.1", "::1"};
  if (host == "here.example") return Strings{"192.0.2.99", "192.0.2.10"};
  if (host == "there.example") return Strings{"198.51.100.7"};
  // This text reappears at the end of the doubt for an unresolved listen host, so the expected
  // doubts below depend on its wording.
  return std::unexpected(host + ": Name or service not known");
}

class NginxSource : public LogCapture {
 protected:
  // Parses the text and lists the sites for one address and port. The reader's name, "nginx.conf",
  // is the file name that doubts quote. The parser fills the trail while it reads, so parsing must
  // finish before the trail's paths and doubts go into ConfigRead.
  source::Listing listing(const std::string& text, const std::string& ip = "192.0.2.10", int port = 443) {
    auto reader = testutil::TextReader(text, "nginx.conf");
    source::IncludeTrail trail;
    source::configSection root = source::parser(reader, "", trail);
    return source::NginxListing(source::ConfigRead{std::move(root), trail.paths, trail.doubts}, ip, port, lookup);
  }
  Strings names(const std::string& text, const std::string& ip = "192.0.2.10", int port = 443) {
    return listing(text, ip, port).sites;
  }
};

std::string http(const std::string& servers) { return "events {\n}\nhttp {\n" + servers + "}\n"; }

}  // namespace

TEST_F(NginxSource, ServerBlocksListeningOnThePort) {
  struct Case {
    const char* what;
    std::string config;
    std::string ip;
    Strings sites;
    // Expected log lines in order, one per matching listen value. A block with two matching values
    // and no usable name therefore expects kNoName twice, while its sites stay empty.
    Strings log;
  } cases[] = {
      {"first server_name word only", http("server {\nlisten 443 ssl;\nserver_name a.example b.example;\n}\n"),
       "192.0.2.10", {"a.example"}, {kAdd + "a.example"}},
      {"address and port", http("server {\nlisten 192.0.2.10:443 ssl;\nserver_name a.example;\n}\n"), "192.0.2.10",
       {"a.example"}, {kAdd + "a.example"}},
      {"another address", http("server {\nlisten 192.0.2.10:443 ssl;\nserver_name a.example;\n}\n"), "192.0.2.11",
       {}, {}},
      {"the port on the wildcard address in every form",
       http("server {\nlisten *:443 ssl;\nlisten 0.0.0.0:443;\nlisten *:4430;\nserver_name a.example;\n}\n"),
       "192.0.2.10", {"a.example", "a.example"}, {kAdd + "a.example", kAdd + "a.example"}},
      {"IPv6 addresses do not match, unless every address without ipv6only",
       http("server {\nlisten [::]:443 ssl;\nlisten [::1]:443 ipv6only=off;\nlisten [::]:4430 ipv6only=off;\n"
            "listen unix:/run/a.sock;\nserver_name a;\n}\nserver {\nlisten [::]:443 ssl ipv6only=off;\n"
            "server_name b;\n}\n"),
       "192.0.2.10", {"b"}, {kAdd + "b"}},
      {"host names are looked up as Nginx binds them",
       http("server {\nlisten localhost:443 ssl;\nserver_name a;\n}\nserver {\nlisten here.example:443;\n"
            "listen there.example:443;\nserver_name b;\n}\n"),
       "127.0.0.1", {"a"}, {kAdd + "a"}},
      {"a host name that resolves to the address",
       http("server {\nlisten here.example:443;\nlisten there.example:443;\nserver_name b;\n}\n"), "192.0.2.10",
       {"b"}, {kAdd + "b"}},
      {"an address alone is port 80", http("server {\nlisten 192.0.2.10;\nlisten localhost;\nserver_name a;\n}\n"),
       "192.0.2.10", {}, {}},
      {"each matching listen value counts",
       http("server {\nlisten 443 ssl;\nlisten 192.0.2.10:443 ssl;\nserver_name a.example;\n}\n"), "192.0.2.10",
       {"a.example", "a.example"}, {kAdd + "a.example", kAdd + "a.example"}},
      {"other ports", http("server {\nlisten 80;\nlisten 443 ssl;\nlisten 4430;\nserver_name a.example;\n}\n"),
       "192.0.2.10", {"a.example"}, {kAdd + "a.example"}},
      {"no server_name", http("server {\nlisten 443;\n}\n"), "192.0.2.10", {}, {kNoName}},
      {"no listen", http("server {\nserver_name a.example;\n}\n"), "192.0.2.10", {}, {}},
      {"_, regular expressions and wildcards are passed over for the next host name",
       http("server {\nlisten 443;\nserver_name _ ~^www\\.(.+)$ *.a.example www.a.* \"\" b.example c.example;\n}\n"),
       "192.0.2.10", {"b.example"}, {kAdd + "b.example"}},
      {"a block without a host name: one Info line per matching listen",
       http("server {\nlisten 443 default_server;\nlisten *:443;\nserver_name _ \"~^(?<n>.+)$\" *.a.example;\n}\n"),
       "192.0.2.10", {}, {kNoName, kNoName}},
      {"quotes removed, a leading dot dropped",
       http("server {\nlisten 443;\nserver_name \".a.example\";\n}\nserver {\nlisten 443;\nserver_name 'b.example';\n}\n"),
       "192.0.2.10", {"a.example", "b.example"}, {kAdd + "a.example", kAdd + "b.example"}},
      {"configuration order, duplicates kept",
       http("server {\nlisten 443;\nserver_name b.example;\n}\nserver {\nlisten 443;\nserver_name a.example;\n}\n"
            "server {\nlisten 443;\nserver_name b.example;\n}\n"),
       "192.0.2.10", {"b.example", "a.example", "b.example"}, {kAdd + "b.example", kAdd + "a.example", kAdd + "b.example"}},
      {"a server_name block names nothing", http("server {\nlisten 443;\nserver_name {\n}\n}\n"), "192.0.2.10", {},
       {kNoName}},
      {"a server directive is passed over", http("server a;\nserver {\nlisten 443;\nserver_name a.example;\n}\n"),
       "192.0.2.10", {"a.example"}, {kAdd + "a.example"}},
      {"no http block", "server {\nlisten 443;\nserver_name a.example;\n}\n", "192.0.2.10", {}, {}},
      {"http as a directive", "http on;\nhttp {\nserver {\nlisten 443;\nserver_name a;\n}\n}\n", "192.0.2.10", {}, {}},
      {"only the first http block, only its own servers",
       http("server {\nlisten 443;\nserver_name a.example;\nlocation / {\nserver {\nlisten 443;\nserver_name x;\n}\n}\n}\n") +
           http("server {\nlisten 443;\nserver_name b.example;\n}\n"),
       "192.0.2.10", {"a.example"}, {kAdd + "a.example"}},
      {"real forms: brace on its own line, one-line blocks, comments after braces, names over lines",
       http("server\n{\n\tlocation = /favicon.ico { log_not_found off; }\n\tif ($host = a.example) { return 301 x; }"
            " # managed by Certbot\n\tserver_name\ta.example\n\t\twww.a.example;\n"
            "\tlisten 443 ssl; # managed by Certbot\n} # end of a.example\nserver { listen 443; server_name b.example; }\n"),
       "192.0.2.10", {"a.example", "b.example"}, {kAdd + "a.example", kAdd + "b.example"}},
  };
  for (const auto& c : cases) {
    // names() has to run before messages(), as it produces the lines compared next. Each case
    // expects only its own lines, so none may be left over from the case before.
    EXPECT_EQ(names(c.config, c.ip), c.sites) << c.what;
    EXPECT_EQ(messages(), c.log) << c.what;
  }
}

// What the source cannot interpret makes the list unsure, with the file and
// line; the rest is listed all the same.
TEST_F(NginxSource, ListenAddressesItCannotInterpretAreDoubts) {
  struct Case {
    const char* what;
    std::string config;
    Strings sites;
    Strings doubts;
  } cases[] = {
      {"a host name that does not resolve",
       http("server {\nlisten nowhere.example:443 ssl;\nserver_name a;\n}\nserver {\nlisten 443;\nserver_name b;\n}\n"),
       {"b"}, {"nginx.conf:5: listen \"nowhere.example:443\" is not understood: the host name does not resolve: "
              "nowhere.example: Name or service not known"}},
      {"only on the port that matters", http("server {\nlisten nowhere.example:80;\nserver_name a;\n}\n"), {}, {}},
      {"a port that is no port",
       http("server {\nlisten 192.0.2.10:44x;\nlisten 192.0.2.10:0;\nlisten [::]443;\nlisten [::;\nserver_name a;\n}\n"), {},
       {"nginx.conf:5: listen \"192.0.2.10:44x\" is not understood: the port is not a number in 1-65535",
        "nginx.conf:6: listen \"192.0.2.10:0\" is not understood: the port is not a number in 1-65535",
        "nginx.conf:7: listen \"[::]443\" is not understood: no \":\" after the IPv6 address",
        "nginx.conf:8: listen \"[::\" is not understood: no \"]\" closes the IPv6 address"}},
      {"a second http block, which Nginx refuses",
       http("server {\nlisten 443;\nserver_name a;\n}\n") + "http {\nserver {\nlisten 443;\nserver_name b;\n}\n}\n",
       {"a"}, {"nginx.conf:9: a second http block"}},
  };
  for (const auto& c : cases) {
    auto listed = listing(c.config);
    EXPECT_EQ(listed.sites, c.sites) << c.what;
    EXPECT_EQ(listed.doubts, c.doubts) << c.what;
    // Drops the lines logged for this case, which this test does not compare.
    messages();
  }
}

// Runs the whole path from a main file on disk through a wildcard include. b.conf is written
// before a.conf, yet a.example is expected first, so the result must follow the sorted file names
// and not the order of creation.
TEST_F(NginxSource, MainFileWithIncludedSites) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = fs::temp_directory_path() / ("rz-nginx-src-" + std::to_string(getpid()));
  fs::create_directories(dir / "sites");
  // Each temporary stream closes at the end of its statement, so the text is on disk before the
  // configuration is read.
  std::ofstream(dir / "sites" / "b.conf") << "server {\nlisten 443 ssl;\nserver_name b.example;\n}\n";
  std::ofstream(dir / "sites" / "a.conf") << "server {\nlisten 443 ssl;\nserver_name a.example;\n}\n";
  std::ofstream(dir / "nginx.conf") << "http {\ninclude " << (dir / "sites").string() << "/*.conf;\n}\n";
  EXPECT_EQ(source::Nginx((dir / "nginx.conf").string(), "192.0.2.10", 443).sites, (Strings{"a.example", "b.example"}));
  // Removing the directory makes the same path a missing main file for the next check. EXPECT_EXIT
  // runs its statement in a child process, so the exit with status 1 does not end the test
  // program.
  fs::remove_all(dir);
  EXPECT_EXIT(EndsRun([&] { source::Nginx((dir / "nginx.conf").string(), "192.0.2.10", 443); }), ::testing::ExitedWithCode(1),
              "open " + (dir / "nginx.conf").string() + ": No such file or directory");
}

// The existence check is passed in, so the outcome does not depend on what the machine has
// installed. /usr/bin/nginx wins when both known places exist; /usr/sbin/nginx is not among them,
// so that case falls back to the bare name "nginx", to be found through PATH.
TEST(NginxReloadExecutable, FirstExistingInOrderElseSearchPath) {
  using Files = std::set<std::string>;
  struct Case {
    Files present;
    std::string chosen;
  } cases[] = {
      {{"/usr/bin/nginx", "/opt/nginx/sbin/nginx"}, "/usr/bin/nginx"},
      {{"/opt/nginx/sbin/nginx"}, "/opt/nginx/sbin/nginx"},
      {{"/usr/sbin/nginx"}, "nginx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source::NginxExecutable([&](const std::string& p) { return c.present.count(p) > 0; }), c.chosen);
  }
}

// Gives each test an empty directory as the whole PATH, in which fakeNginx() places the program to
// be run. dir_ also records whether SetUp got past its skip.
class NginxReloadRun : public LogCapture {
 protected:
  void SetUp() override {
    // A program in either of these places is preferred to the search path, so the script would be
    // bypassed and a real server reloaded.
    if (fs::exists("/usr/bin/nginx") || fs::exists("/opt/nginx/sbin/nginx"))
      GTEST_SKIP() << "an nginx outside the search path would be run";
    LogCapture::SetUp();
    dir_ = fs::temp_directory_path() / ("rz-nginx-bin-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    oldPath_ = getenv("PATH");
    // PATH is replaced, not extended, so no installed nginx can be found once the script is
    // removed. The scripts still work because they name /bin/sh in full and use only shell
    // built-ins.
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skip in SetUp. An empty dir_ means that PATH was not
    // changed and LogCapture::SetUp did not run, so there is nothing to undo.
    if (dir_.empty()) return;
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
    LogCapture::TearDown();
  }
  // Writes or replaces the script; opening the stream truncates an earlier one. The stream is
  // closed before the permissions are set, and without the execute permission the script could not
  // be run as a program.
  void fakeNginx(const std::string& body) {
    std::ofstream(dir_ / "nginx") << "#!/bin/sh\n" << body;
    fs::permissions(dir_ / "nginx", fs::perms::owner_all);
  }
  fs::path dir_;
  std::string oldPath_;
};

// The reload as the run makes it: a failure ends the run with its message.
static void nginxReload() {
  if (auto reloaded = source::TryNginxReload(); !reloaded) logger::Fail(reloaded.error());
}

TEST_F(NginxReloadRun, RunsSignalReloadFromTheSearchPath) {
  // The script records its arguments in a file, joined by single spaces, which is how the test
  // sees the command line.
  fakeNginx("echo \"$@\" > " + (dir_ / "args").string() + "\n");
  nginxReload();
  EXPECT_EQ(messages(), Strings{"Reloading Nginx HTTP server"});
  std::ifstream in(dir_ / "args");
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "-s reload");
}

// The program's own text already begins with "nginx:", and the log adds the same prefix, hence the
// doubled word in the expected line.
TEST_F(NginxReloadRun, StandardErrorAfterASuccessIsInfo) {
  fakeNginx("echo 'nginx: [warn] the \"ssl\" directive is deprecated' >&2\n");
  nginxReload();
  EXPECT_EQ(messages(), (Strings{"Reloading Nginx HTTP server",
                                 "nginx: nginx: [warn] the \"ssl\" directive is deprecated"}));
}

TEST_F(NginxReloadRun, FailureEndsTheProcessWithTheOutput) {
  fakeNginx("echo 'nginx: [error] invalid PID number'\nexit 1\n");
  // The expected text is a regular expression, so brackets and the dollar sign are escaped here
  // and below.
  EXPECT_EXIT(EndsRun([&] { nginxReload(); }), ::testing::ExitedWithCode(1),
              "Error reloading Nginx: \"nginx\": exit status 1 nginx: \\[error\\] invalid PID number");
  // This time the script writes to standard error only. Standard output keeps its empty place in
  // the message, which gives two spaces after the exit status, and the two error lines are joined
  // with "; ".
  fakeNginx("echo 'nginx: [emerg] unknown directive \"no_such\" in /etc/nginx/x.conf:1' >&2\n"
            "echo 'nginx: configuration file /etc/nginx/nginx.conf test failed' >&2\nexit 1\n");
  EXPECT_EXIT(EndsRun([&] { nginxReload(); }), ::testing::ExitedWithCode(1),
              "Error reloading Nginx: \"nginx\": exit status 1  nginx: \\[emerg\\] unknown directive \"no_such\" in "
              "/etc/nginx/x.conf:1; nginx: configuration file /etc/nginx/nginx.conf test failed");
  // With the script gone, PATH leads to no nginx, so the failure comes from the search and not
  // from an exit status.
  fs::remove(dir_ / "nginx");
  EXPECT_EXIT(EndsRun([&] { nginxReload(); }), ::testing::ExitedWithCode(1),
              "Error reloading Nginx: exec: \"nginx\": executable file not found in \\$PATH");
}

// Nginx's own test of the main file: its arguments (a relative file made
// absolute, as Nginx would take it from its prefix), its refusal in its
// words, and no program at all.
TEST_F(NginxReloadRun, ConfigurationTestAsksNginxItself) {
  fakeNginx("echo \"$@\" > " + (dir_ / "args").string() + "\n");
  auto old = fs::current_path();
  // The relative name is resolved against the current directory, so moving to dir_ makes the
  // expected argument dir_/nginx.conf. That file need not exist, as the script only records its
  // arguments.
  fs::current_path(dir_);
  EXPECT_TRUE(source::NginxTest("nginx.conf").has_value());
  // Go back before TearDown deletes dir_, or the process would be left in a removed directory.
  fs::current_path(old);
  std::ifstream in(dir_ / "args");
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "-t -q -c " + (dir_ / "nginx.conf").string());

  fakeNginx("echo 'nginx: [emerg] unexpected \"}\" in /etc/nginx/nginx.conf:12' >&2\n"
            "echo 'nginx: configuration file /etc/nginx/nginx.conf test failed' >&2\nexit 1\n");
  auto refused = source::NginxTest("/etc/nginx/nginx.conf");
  ASSERT_FALSE(refused.has_value());
  // found tells a refusal by nginx from a missing program: true here because the script ran and
  // exited with 1, false below once it is removed.
  EXPECT_TRUE(refused.error().found);
  EXPECT_EQ(refused.error().why, "nginx: [emerg] unexpected \"}\" in /etc/nginx/nginx.conf:12; "
                                 "nginx: configuration file /etc/nginx/nginx.conf test failed");

  fs::remove(dir_ / "nginx");
  auto none = source::NginxTest("/etc/nginx/nginx.conf");
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().found);
  // Unlike the reload, the configuration test logs nothing in any of the three outcomes; they
  // reach the caller only through the result.
  EXPECT_EQ(messages(), Strings{});
}
