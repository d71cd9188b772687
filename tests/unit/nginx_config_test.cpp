/*
 * Tests the reader of Nginx configurations by turning the tree it builds into one line of text and
 * comparing that. Lexical rules are tried on texts in memory, handed straight to the parser with
 * an include trail; includes, limits and file errors go through ReadConfig on files in a directory
 * that the fixture makes for each test. Besides the tree a reading has two more results that are
 * checked apart: the doubts, which say where Nginx would refuse the text, and the logged messages.
 * Errors that end the run are tested in a child process, by exit code and error output.
 */
#include "source/nginx_config.h"

#include <gtest/gtest.h>

#include "ends_run.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "log_capture.h"
#include "text_reader.h"

namespace fs = std::filesystem;

namespace {

// A compact text of a tree: name=[word|word|{...}] entries joined by "; ".
std::string render(const source::configSection& section) {
  // Entries come out sorted by name, not in file order: a server block followed by "listen 443;"
  // gives listen=[443]; server=[{}]. Within one name the file order is kept, and the words of
  // repeated directives run together, so "listen 80; listen 443 ssl;" gives listen=[80|443|ssl].
  std::string out;
  for (const auto& [name, items] : section.items) {
    if (!out.empty()) out += "; ";
    out += name + "=[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += "|";
      // An empty block shows as {} and an empty quoted word as nothing before the bar, as in [|a].
      out += items[i].isSection() ? "{" + render(*items[i].section) + "}" : items[i].word;
    }
    out += "]";
  }
  return out;
}

// The name t.conf given to the reader is the one that appears in expected doubts such as
// "t.conf:3: ...". A new trail for each call keeps the doubts of one text out of the next.
std::string parseText(const std::string& text, std::vector<std::string>* doubts = nullptr) {
  auto reader = testutil::TextReader(text, "t.conf");
  source::IncludeTrail trail;
  std::string tree = render(source::parser(reader, "", trail));
  if (doubts) *doubts = trail.doubts;
  return tree;
}

class NginxReader : public LogCapture {
 protected:
  void SetUp() override {
    // The log capture is set up first and taken down last, so it covers the whole life of the
    // directory.
    LogCapture::SetUp();
    dir_ = fs::temp_directory_path() / ("rz-nginx-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    LogCapture::TearDown();
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  // Makes the parent directories and replaces a file that exists, which lets a test rewrite
  // main.conf for each case.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is on disk before a
    // reader opens the file.
    std::ofstream(dir_ / name) << text;
  }
  // Drops the doubts; tests that check them call ReadConfig themselves.
  std::string parseFile(const std::string& name) { return render(source::ReadConfig(path(name)).root); }
  fs::path dir_;
};

}  // namespace

// Nginx's own lexical rules, including the forms of real configurations
// (certbot's and WordPress's one-line blocks, braces on the next line,
// comments after braces, tabs, quotes, directives over several lines).
TEST_F(NginxReader, TokenRules) {
  struct Case {
    const char* what;
    std::string text;
    std::string tree;
    std::vector<std::string> doubts = {};  // what Nginx would refuse, where
  } cases[] = {
      {"nested blocks and words", "http {\nserver {\nlisten 443 ssl;\nserver_name a.example b.example;\n}\n}\n",
       "http=[{server=[{listen=[443|ssl]; server_name=[a.example|b.example]}]}]"},
      {"one list per name, blocks appended", "listen 80;\nlisten 443 ssl;\nserver {\n}\nserver{}\n",
       "listen=[80|443|ssl]; server=[{}|{}]"},
      {"a block is named by its words joined by one blank; a lone brace by none",
       "location  =\t/favicon.ico {\n}\n{\nx y;\n}\n", "=[{x=[y]}]; location = /favicon.ico=[{}]"},
      {"brace on the next line", "server\n{\nlisten 443;\n}\n", "server=[{listen=[443]}]"},
      {"a one-line block does not close the server block",
       "server {\nlocation = /favicon.ico { log_not_found off; }\nlisten 443 ssl; # managed by Certbot\n}\n",
       "server=[{listen=[443|ssl]; location = /favicon.ico=[{log_not_found=[off]}]}]"},
      {"a one-line if block",
       "server {\n\tif ($host = a.example) { return 301 https://$host$request_uri; } # managed by Certbot\n"
       "\tlisten 443 ssl;\n}\n",
       "server=[{if ($host = a.example)=[{return=[301|https://$host$request_uri]}]; listen=[443|ssl]}]"},
      {"a comment after a closing brace", "server {\nlisten 443;\n} # end\nlisten 80;\n",
       "listen=[80]; server=[{listen=[443]}]"},
      {"a comment after an opening brace", "server { # main\nlisten 443;\n}\n", "server=[{listen=[443]}]"},
      {"}; closes, the ; is an empty directive", "server {\n};\nlisten 443;\n", "listen=[443]; server=[{}]"},
      {"a comment right after a ;", "listen 443;# ssl\n# listen 80;\n", "listen=[443]"},
      {"# inside a word is text", "server_name a#b;\n", "server_name=[a#b]"},
      {"several directives on one line", "listen 443; listen 80;server_name a;\n",
       "listen=[443|80]; server_name=[a]"},
      {"a directive over several lines", "server_name a.example\n\tb.example\n\n# c\n  c.example;\n",
       "server_name=[a.example|b.example|c.example]"},
      {"tabs and runs of blanks between words", "listen\t443\tssl;\nserver_name a.example  \t b.example ;\n",
       "listen=[443|ssl]; server_name=[a.example|b.example]"},
      {"quotes removed, escapes resolved, other backslashes kept",
       "server_name \"a b\" 'c\\'d' \"e\\\\f\" \"x\\.y\" \"t\\tn\";\n",
       "server_name=[a b|c'd|e\\f|x\\.y|t\tn]"},
      {"quoted ; { } # are text", "return 200 \"a;b{c}#d\";\n", "return=[200|a;b{c}#d]"},
      {"a quoted word over two lines", "x \"a\nb\";\n", "x=[a\nb]"},
      {"an empty quoted word is a word", "server_name \"\" a;\n", "server_name=[|a]"},
      {"a variable in braces", "set $x ${host}a;\n", "set=[$x|${host}a]"},
      {"a backslash keeps a ; in a word", "x a\\;b;\n", "x=[a\\;b]"},
      {"a regular expression location", "location ~* \\.(png|jpg)$ {\n}\n", "location ~* \\.(png|jpg)$=[{}]"},
      {"the last line without a newline is read", "listen 443;\nlisten 80;", "listen=[443|80]"},
      {"an unfinished directive at the end is dropped", "listen 443;\nserver_name a\n", "listen=[443]",
       {"t.conf:3: unexpected end of file, expecting \";\" or \"}\""}},
      {"an unfinished quote at the end is dropped", "listen 443;\nserver_name \"a;\n", "listen=[443]",
       {"t.conf:3: unexpected end of file, expecting \";\" or \"}\""}},
      {"words before a closing brace are dropped", "server {\nlisten 443\n}\nx y;\n", "server=[{}]; x=[y]",
       {"t.conf:3: unexpected \"}\""}},
      {"a missing closing brace ends the block at the end", "http {\nserver {\nlisten 443;\n",
       "http=[{server=[{listen=[443]}]}]",
       {"t.conf:4: unexpected end of file, expecting \"}\"", "t.conf:4: unexpected end of file, expecting \"}\""}},
      {"a stray closing brace is passed over", "listen 443;\n}\nlisten 80;\n", "listen=[443|80]",
       {"t.conf:2: unexpected \"}\""}},
      {"directives without arguments leave nothing", "ssl_stapling;\n;\nlisten 443;\n", "listen=[443]"},
      {"windows line ends and indentation", "  server {\r\n\tlisten 443;\r\n}\r\n", "server=[{listen=[443]}]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> doubts;
    EXPECT_EQ(parseText(c.text, &doubts), c.tree) << c.what;
    EXPECT_EQ(doubts, c.doubts) << c.what;
  }
  // Doubts are handed back and not logged: even the texts that Nginx would refuse leave no
  // message.
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(NginxReader, IncludesMergeInListingOrder) {
  // b.conf is written before a.conf, so the order a, b in the result cannot come from the order of
  // creation.
  write("sites/b.conf", "server {\nserver_name b;\n}\n");
  write("sites/a.conf", "server {\nserver_name a;\n}\nlisten 8443;\n");
  write("sites/.hidden.conf", "server {\nserver_name hidden;\n}\n");
  write("sites/c.txt", "server {\nserver_name c;\n}\n");
  write("one.conf", "listen 1;\n");
  // One include directive may name several files or patterns; they are read from left to right.
  write("main.conf", "listen 80;\nhttp {\ninclude " + path("sites/*.conf") + " " + path("one.conf") +
                         ";\nlisten 443;\n}\nlisten 81;\n");
  // Included entries land in the block that holds the include, at its place: in http, 8443 from
  // a.conf, then 1 from one.conf, then the 443 written after the include. The 80 and 81 outside
  // stay in the outer list.
  EXPECT_EQ(parseFile("main.conf"),
            "http=[{listen=[8443|1|443]; server=[{server_name=[a]}|{server_name=[b]}]}]; "
            "listen=[80|81]");
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

// As Nginx expands them, with glob(3): the end-to-end tests hold the same
// forms against what Nginx itself reads.
TEST_F(NginxReader, IncludePatterns) {
  // Each file adds one word to x, so the tree lists which files were read and in what order.
  write("d/a.conf", "x a;\n");
  write("d/b.conf", "x b;\n");
  write("d/b.txt", "x t;\n");
  // In a pattern, [ opens a set of characters; these two names hold one that is never closed, for
  // the cases where it has to match itself.
  write("d/[x", "x bracket;\n");
  write("d/x[", "x open;\n");
  write("d/.old.conf", "x hidden;\n");
  write("e/s/site.conf", "x es;\n");
  struct Case {
    const char* what;
    std::string include;
    std::string tree;
  } cases[] = {
      {"star at the end: every entry but hidden ones", path("d/*"), "x=[bracket|a|b|t|open]"},
      {"suffix pattern", path("d/*.conf"), "x=[a|b]"},
      {"question mark and brackets", path("d/*.[t]x?"), "x=[t]"},
      {"a question mark alone", path("d/?.conf"), "x=[a|b]"},
      {"a hidden file is matched by a written dot only", path("d/.*.conf"), "x=[hidden]"},
      {"an unclosed bracket stands for itself", path("d/[x"), "x=[bracket]"},
      {"an unclosed bracket after a star", path("d/*["), "x=[open]"},
      {"a star in a directory part", path("*/a.conf"), "x=[a]"},
      {"stars in several parts", path("*/*/*.conf"), "x=[es]"},
      {"nothing matches: silent", path("d/*.none"), ""},
      {"a directory that does not exist: silent", path("nodir/*.conf"), ""},
  };
  for (const auto& c : cases) {
    // main.conf lies beside d and e, where none of the patterns reaches it, so it never includes
    // itself.
    write("main.conf", "include " + c.include + ";\n");
    auto read = source::ReadConfig(path("main.conf"));
    EXPECT_EQ(render(read.root), c.tree) << c.what;
    // A pattern without a match leaves no doubt either, in contrast to a plain name that is
    // missing.
    EXPECT_EQ(read.doubts, std::vector<std::string>{}) << c.what;
  }
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

// As Nginx takes them from its configuration prefix, whatever the working
// directory (the installation's bin).
TEST_F(NginxReader, RelativeIncludesStartFromTheMainFilesDirectory) {
  // The nested include also counts from the directory of nginx.conf: seen from a.conf's own
  // directory, inc/b.conf would be inc/inc/b.conf, which does not exist.
  write("etc/nginx/inc/a.conf", "x a;\ninclude inc/b.conf;\n");
  write("etc/nginx/inc/b.conf", "x b;\n");
  write("etc/nginx/mime.types", "types { text/html html; }\n");
  write("etc/nginx/nginx.conf", "include mime.types;\ninclude inc/*.conf;\ninclude \"inc/b.conf\";\n");
  // A decoy: looked up from the working directory dir_, inc/b.conf would be this file and the word
  // "wrong" would show up in the tree.
  write("inc/b.conf", "x wrong;\n");
  // The pattern reads a.conf, which gives a and through its own include b, then b.conf, which
  // gives the second b; the quoted include adds the third.
  const std::string tree = "types=[{text/html=[html]}]; x=[a|b|b|b]";
  auto old = fs::current_path();
  fs::current_path(dir_);
  EXPECT_EQ(render(source::ReadConfig("etc/nginx/nginx.conf").root), tree);
  EXPECT_EQ(render(source::ReadConfig(path("etc/nginx/nginx.conf")).root), tree);
  fs::current_path(dir_ / "etc" / "nginx");
  EXPECT_EQ(render(source::ReadConfig("nginx.conf").root), tree);
  // The working directory belongs to the whole process, and TearDown deletes the one set above, so
  // it must be put back before the test ends.
  fs::current_path(old);
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

// A file named without a pattern must be there: Nginx refuses the
// configuration, and the reading is unsure at the include.
TEST_F(NginxReader, MissingIncludesWarnAndReadingGoesOn) {
  write("main.conf", "include " + path("nodir/*.conf") + ";\n\ninclude " + path("none.conf") + ";\nlisten 443;\n");
  auto read = source::ReadConfig(path("main.conf"));
  EXPECT_EQ(render(read.root), "listen=[443]");
  const std::string open = "open " + path("none.conf") + ": No such file or directory";
  EXPECT_EQ(messages(), std::vector<std::string>{"Nginx configuration error: " + open});
  // The same cause is both logged and kept as a doubt, the latter with the file and line of the
  // include.
  EXPECT_EQ(read.doubts, std::vector<std::string>{path("main.conf") + ":3: include not read: " + open});
}

TEST_F(NginxReader, IncludeCyclesAreReportedOnceAndNotFollowed) {
  write("self.conf", "x self;\ninclude " + path("self.conf") + ";\n");
  write("a.conf", "x a;\ninclude " + path("b.conf") + ";\n");
  write("b.conf", "x b;\ninclude " + path("a.conf") + ";\n");
  write("main.conf", "include " + path("self.conf") + " " + path("self.conf") + ";\ninclude " + path("a.conf") +
                         ";\n");
  // The trail holds the files being read at the moment, not all those read before: self.conf is
  // finished when it is named again and is read a second time. a.conf leads to b.conf, whose
  // include of a.conf is skipped, so a and b come once each.
  EXPECT_EQ(parseFile("main.conf"), "x=[self|self|a|b]");
  // self.conf meets itself in both of its readings but is reported once.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "Nginx configuration error: " + path("self.conf") + " includes itself; it is not read again there",
                "Nginx configuration error: " + path("a.conf") + " includes itself; it is not read again there"}));
  // The main file is on the trail too.
  write("main.conf", "x main;\ninclude " + path("main.conf") + ";\n");
  EXPECT_EQ(parseFile("main.conf"), "x=[main]");
  // The messages checked above do not count again: messages() hands out what came since the last
  // call.
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(NginxReader, SubDirectoryMatchedByAPatternIsAReadError) {
  write("d/a.conf", "x a;\n");
  // A directory whose name ends in .conf, so that the pattern picks it up like a file.
  fs::create_directories(dir_ / "d" / "sub.conf");
  write("main.conf", "include " + path("d/*.conf") + ";\n");
  // This ends the run with exit code 1, where a FIFO or a device in an include draws a warning and
  // the reading goes on. EXPECT_EXIT runs the statement in a child process, so the test itself
  // survives.
  EXPECT_EXIT(EndsRun([&] { parseFile("main.conf"); }), ::testing::ExitedWithCode(1),
              "read " + path("d/sub.conf") + ": Is a directory");
}

// A reading handed a set of texts takes every include from it (the fuzz
// target of the reader relies on this): nothing under /rz-none exists on disk.
TEST_F(NginxReader, IncludesComeFromTheGivenFileAccess) {
  std::map<std::string, std::string> texts{{"/rz-none/b.conf", "x b;\n"}, {"/rz-none/a.conf", "x a;\n"}};
  // Records each pattern passed to expand, to show below which includes went that way.
  std::vector<std::string> listed;
  source::ConfigFiles access;
  access.open = [&](const std::string& p) -> std::expected<platform::LineReader, platform::FileError> {
    auto it = texts.find(p);
    if (it == texts.end()) return std::unexpected(platform::FileError{ENOENT, "open " + p + ": absent"});
    // Each file needs an id of its own, because the trail tells by it whether a file is already
    // being read. "/rz-none/" is 9 characters long, so index 9 is the letter of the file: a gets
    // 2, b gets 3, and the main text below has 1.
    return testutil::TextReader(it->second, p, platform::FileId{1, it->first[9] == 'a' ? 2u : 3u});
  };
  access.expand = [&](const std::string& pattern) {
    listed.push_back(pattern);
    return std::vector<std::string>{"/rz-none/a.conf", "/rz-none/b.conf"};
  };
  auto reader = testutil::TextReader("include /rz-none/*.conf /rz-none/a.conf /rz-none/c.conf;\n",
                                               "/rz-none/main.conf", platform::FileId{1, 1});
  // The parser is called directly here, so the test itself puts the main text on the trail.
  source::IncludeTrail trail{{reader.id()}, {}, access};
  // a and b come from the pattern and the last a from the plain name; c.conf is absent and adds a
  // warning only.
  EXPECT_EQ(render(source::parser(reader, "", trail)), "x=[a|b|a]");
  // Only the include with a star is expanded; plain names go straight to open.
  EXPECT_EQ(listed, std::vector<std::string>{"/rz-none/*.conf"});
  EXPECT_EQ(messages(), std::vector<std::string>{"Nginx configuration error: open /rz-none/c.conf: absent"});
}

// An included file must be a regular file within the size limit: anything
// else is refused at once with the usual warning, never read without end.
TEST_F(NginxReader, IncludesThatAreNoRegularFilesAreRefused) {
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(path("fifo.conf").c_str(), 0600), 0);
  write("big.conf", "");
  // One byte over the limit, the smallest size that is refused.
  fs::resize_file(path("big.conf"), source::kMaxConfigBytes + 1);  // sparse
  struct Case {
    std::string include;
    std::string warning;
  } cases[] = {
      {path("fifo.conf"), "read " + path("fifo.conf") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {path("big.conf"), "read " + path("big.conf") + ": more than 64 MiB"},
  };
  for (const auto& c : cases) {
    // The directives on both sides of the include show that the reading goes on after the refusal.
    write("main.conf", "x a;\ninclude " + c.include + ";\nx b;\n");
    EXPECT_EQ(parseFile("main.conf"), "x=[a|b]") << c.include;
    EXPECT_EQ(messages(), std::vector<std::string>{"Nginx configuration error: " + c.warning}) << c.include;
  }
  // The main file itself: an Error.
  EXPECT_EXIT(EndsRun([&] { (void)source::ReadConfig("/dev/zero"); }), ::testing::ExitedWithCode(1),
              "read /dev/zero: not a regular file");
}

TEST_F(NginxReader, NestingBeyondTheLimitEndsTheReading) {
  // Gives depth blocks, each opened by the three characters "a {", around one directive. The line
  // that builds outer.conf relies on that length of three.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "a {";
    return text + "x y;" + std::string(depth, '}');
  };
  // Exactly at the limit the innermost directive must still be read; one level more, below, ends
  // the run.
  write("ok.conf", nested(source::kMaxConfigDepth));
  EXPECT_NE(parseFile("ok.conf").find("x=[y]"), std::string::npos);
  write("deep.conf", nested(source::kMaxConfigDepth + 1));
  EXPECT_EXIT(EndsRun([&] { parseFile("deep.conf"); }), ::testing::ExitedWithCode(1),
              "Nginx configuration error: " + path("deep.conf") + " nests blocks and included files more than 1000 deep");
  // Included files count as levels: 999 blocks around an include of a block.
  write("inner.conf", "b { x y; }\n");
  // Inserts the include right after the last opening brace, 999 * 3 = 2997 characters in. The 999
  // blocks and the included file make 1000 levels, and the block b in that file is number 1001.
  // Were files not counted, this would pass. The message names inner.conf, where the limit is
  // crossed.
  write("outer.conf", nested(source::kMaxConfigDepth - 1).insert(3 * (source::kMaxConfigDepth - 1),
                                                                 "include " + path("inner.conf") + ";"));
  EXPECT_EXIT(EndsRun([&] { parseFile("outer.conf"); }), ::testing::ExitedWithCode(1),
              "Nginx configuration error: " + path("inner.conf") + " nests blocks and included files more than 1000 deep");
}

// Files that include their whole directory: each reading of one reads the
// others again (the trail only stops a file inside itself), so eight files
// would take some hundred thousand openings.
TEST_F(NginxReader, ReadingsThatOpenTooManyFilesEnd) {
  // Eight files, a to h. With only the trail to stop them they would be read once for every
  // ordered choice of one to eight different files: 8 + 56 + 336 + 1680 + 6720 + 20160 + 40320 +
  // 40320 = 109600 readings, far above the limit of 10000.
  for (char c = 'a'; c < 'i'; ++c) write(std::string("d/") + c + ".conf", "include " + path("d/*.conf") + ";\n");
  write("main.conf", "include " + path("d/*.conf") + ";\n");
  // The expected text is a regular expression: [a-h] leaves open which file reaches the limit, and
  // the question mark at the end is escaped to stand for itself.
  EXPECT_EXIT(EndsRun([&] { parseFile("main.conf"); }), ::testing::ExitedWithCode(1),
              "Nginx configuration error: " + path("d/") + "[a-h].conf is more than 10000 files opened for one "
              "reading; do include patterns include each other\\?");
}
