#include "source/nginx_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "log_capture.h"

namespace fs = std::filesystem;

namespace {

// A compact text of a tree: name=[word|word|{...}] entries joined by "; ".
std::string render(const source::configSection& section) {
  std::string out;
  for (const auto& [name, items] : section.items) {
    if (!out.empty()) out += "; ";
    out += name + "=[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += "|";
      out += items[i].isSection() ? "{" + render(*items[i].section) + "}" : items[i].word;
    }
    out += "]";
  }
  return out;
}

std::string parseText(const std::string& text) {
  auto reader = platform::LineReader::FromText(text);
  source::includeTrail trail;
  return render(source::parser(reader, "", trail));
}

class NginxReader : public LogCapture {
 protected:
  void SetUp() override {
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
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }
  std::string parseFile(const std::string& name) {
    auto reader = platform::LineReader::Open(path(name));
    EXPECT_TRUE(reader.has_value());
    source::includeTrail trail{{reader->id()}, {}, {}};
    return render(source::parser(*reader, "", trail));
  }
  fs::path dir_;
};

}  // namespace

TEST_F(NginxReader, LineRules) {
  struct Case {
    const char* what;
    std::string text;
    std::string tree;
  } cases[] = {
      {"nested blocks and words", "http {\nserver {\nlisten 443 ssl;\nserver_name a.example b.example;\n}\n}\n",
       "http=[{server=[{listen=[443|ssl]; server_name=[a.example|b.example]}]}]"},
      {"one list per name, blocks appended", "listen 80;\nlisten 443 ssl;\nserver {\n}\nserver{\n}\n",
       "listen=[80|443|ssl]; server=[{}|{}]"},
      {"block names keep inner blanks; a lone brace has an empty name", "location / {\n}\n{\nx y;\n}\n",
       "=[{x=[y]}]; location /=[{}]"},
      {"brace on the next line: name line skipped, block under the empty name",
       "server\n{\nlisten 443;\n}\n", "=[{listen=[443]}]"},
      {"closing brace with a comment is a directive swallowing lines up to a ;",
       "server {\nlisten 443;\n} # end\nlisten 80;\nx y;\n",
       "server=[{listen=[443]; x=[y]; }=[#|endlisten|80]}]"},
      {"opening line with a comment is a directive", "server { # main\nlisten 443;\n}\n",
       "server=[{listen|443]"},
      {"}; does not close", "server {\n};\nlisten 443;\n}\n", "server=[{listen=[443]}]"},
      {"comment after the ;", "listen 443; # ssl\n", "listen=[443]"},
      {"# not after a blank is text", "server_name a#b;\nlisten 443;#x\n# listen 80;\n", "listen=[443]; server_name=[a#b]"},
      {"only one directive per line", "listen 443; listen 80;\n", "listen=[443]"},
      {"directive over two lines glued without a blank", "server_name a.example\nb.example;\n",
       "server_name=[a.exampleb.example]"},
      {"continuation through empty and comment lines", "server_name a\n\n# c\n{\nb;\n", "server_name=[a#|c{b]"},
      {"a ; as the first character does not end a directive", "listen ;\n443;\n", "listen=[;443]"},
      {"two blanks give an empty word", "server_name a.example  b.example;\n", "server_name=[a.example||b.example]"},
      {"tab only: ignored; tab then blank: the name holds the tab", "listen\t443;\nlisten\t443 ssl;\n",
       "listen\t443=[ssl]"},
      {"directives without arguments are skipped", "ssl_stapling;\nlisten 443;\n", "listen=[443]"},
      {"quotes kept", "server_name \"a b\";\n", "server_name=[\"a|b\"]"},
      {"final line without a newline is not processed", "listen 443;\nlisten 80;", "listen=[443]"},
      {"unfinished directive at the end is dropped", "listen 443;\nserver_name a\nb\n", "listen=[443]"},
      {"missing closing brace ends the block at the end", "http {\nserver {\nlisten 443;\n",
       "http=[{server=[{listen=[443]}]}]"},
      {"extra closing brace ends the file", "listen 443;\n}\nlisten 80;\n", "listen=[443]"},
      {"windows line ends and indentation", "  server {\r\n\tlisten 443;\r\n}\r\n", "server=[{listen=[443]}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseText(c.text), c.tree) << c.what;
  }
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(NginxReader, StripComments) {
  EXPECT_EQ(source::stripComments("443 ssl # x # y"), "443 ssl");
  EXPECT_EQ(source::stripComments("443\t# x"), "443");
  EXPECT_EQ(source::stripComments("a#b"), "a#b");
  EXPECT_EQ(source::stripComments("# x"), "# x");
  EXPECT_EQ(source::stripComments("a #"), "a");
}

TEST_F(NginxReader, IncludesMergeInListingOrder) {
  write("sites/b.conf", "server {\nserver_name b;\n}\n");
  write("sites/a.conf", "server {\nserver_name a;\n}\nlisten 8443;\n");
  write("sites/.hidden.conf", "server {\nserver_name hidden;\n}\n");
  write("sites/c.txt", "server {\nserver_name c;\n}\n");
  write("one.conf", "listen 1;\n");
  write("main.conf", "listen 80;\nhttp {\ninclude " + path("sites/*.conf") + " " + path("one.conf") +
                         ";\nlisten 443;\n}\nlisten 81;\n");
  EXPECT_EQ(parseFile("main.conf"),
            "http=[{listen=[8443|1|443]; server=[{server_name=[hidden]}|{server_name=[a]}|{server_name=[b]}]}]; "
            "listen=[80|81]");
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(NginxReader, IncludePatterns) {
  write("d/a.conf", "x a;\n");
  write("d/b.conf", "x b;\n");
  write("d/b.txt", "x t;\n");
  write("d/[x", "x bracket;\n");
  write("d/x[", "x open;\n");
  struct Case {
    const char* what;
    std::string include;
    std::string tree;
  } cases[] = {
      {"star at the end: every entry", path("d/*"), "x=[bracket|a|b|t|open]"},
      {"suffix pattern", path("d/*.conf"), "x=[a|b]"},
      {"question mark and brackets", path("d/*.[t]x?"), "x=[t]"},
      {"no star: the file itself, other pattern characters literal", path("d/[x"), "x=[bracket]"},
      {"malformed pattern matches nothing", path("d/*["), ""},
      {"a star matches within one directory level", path("*/a.conf"), ""},
  };
  for (const auto& c : cases) {
    write("main.conf", "include " + c.include + ";\n");
    EXPECT_EQ(parseFile("main.conf"), c.tree) << c.what;
  }
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(NginxReader, IncludePathsAreRelativeToTheWorkingDirectory) {
  write("w/inc/a.conf", "x a;\n");
  write("w/main.conf", "include inc/*.conf;\ninclude inc/a.conf;\n");
  auto old = fs::current_path();
  fs::current_path(dir_ / "w");
  EXPECT_EQ(parseFile("w/main.conf"), "x=[a|a]");
  fs::current_path(old);
}

TEST_F(NginxReader, MissingIncludesWarnAndReadingGoesOn) {
  write("main.conf", "include " + path("none.conf") + ";\ninclude " + path("nodir/*.conf") + ";\nlisten 443;\n");
  EXPECT_EQ(parseFile("main.conf"), "listen=[443]");
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Nginx configuration error: open " + path("none.conf") + ": No such file or directory",
                            "Nginx configuration error: open " + path("nodir/") + ": No such file or directory"}));
}

TEST_F(NginxReader, IncludeCyclesAreReportedOnceAndNotFollowed) {
  write("self.conf", "x self;\ninclude " + path("self.conf") + ";\n");
  write("a.conf", "x a;\ninclude " + path("b.conf") + ";\n");
  write("b.conf", "x b;\ninclude " + path("a.conf") + ";\n");
  write("main.conf", "include " + path("self.conf") + " " + path("self.conf") + ";\ninclude " + path("a.conf") +
                         ";\n");
  EXPECT_EQ(parseFile("main.conf"), "x=[self|self|a|b]");
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "Nginx configuration error: " + path("self.conf") + " includes itself; it is not read again there",
                "Nginx configuration error: " + path("a.conf") + " includes itself; it is not read again there"}));
  // The main file is on the trail too.
  write("main.conf", "x main;\ninclude " + path("main.conf") + ";\n");
  EXPECT_EQ(parseFile("main.conf"), "x=[main]");
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(NginxReader, SubDirectoryMatchedByAPatternIsAReadError) {
  write("d/a.conf", "x a;\n");
  fs::create_directories(dir_ / "d" / "sub.conf");
  write("main.conf", "include " + path("d/*.conf") + ";\n");
  EXPECT_EXIT(parseFile("main.conf"), ::testing::ExitedWithCode(1),
              "read " + path("d/sub.conf") + ": Is a directory");
}

// A reading handed a set of texts takes every include from it (the fuzz
// target of the reader relies on this): nothing under /rz-none exists on disk.
TEST_F(NginxReader, IncludesComeFromTheGivenFileAccess) {
  std::map<std::string, std::string> texts{{"/rz-none/b.conf", "x b;\n"}, {"/rz-none/a.conf", "x a;\n"}};
  std::vector<std::string> listed;
  source::configFiles access;
  access.open = [&](const std::string& p) -> std::expected<platform::LineReader, platform::FileError> {
    auto it = texts.find(p);
    if (it == texts.end()) return std::unexpected(platform::FileError{ENOENT, "open " + p + ": absent"});
    return platform::LineReader::FromText(it->second, p, platform::FileId{1, it->first[9] == 'a' ? 2u : 3u});
  };
  access.list = [&](const std::string& d) -> std::expected<std::vector<std::string>, platform::FileError> {
    listed.push_back(d);
    return std::vector<std::string>{"a.conf", "b.conf"};
  };
  auto reader = platform::LineReader::FromText("include /rz-none/*.conf /rz-none/a.conf /rz-none/c.conf;\n",
                                               "/rz-none/main.conf", platform::FileId{1, 1});
  source::includeTrail trail{{reader.id()}, {}, access};
  EXPECT_EQ(render(source::parser(reader, "", trail)), "x=[a|b|a]");
  EXPECT_EQ(listed, std::vector<std::string>{"/rz-none/"});
  EXPECT_EQ(messages(), std::vector<std::string>{"Nginx configuration error: open /rz-none/c.conf: absent"});
}
