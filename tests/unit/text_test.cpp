/*
 * Tests reading host names from plain text, one to a line: source::TextNames takes the content and
 * source::Text the path of a file. The fixture records what is logged, and the messages are
 * compared along with the names, so a line that is dropped silently and one that is dropped with a
 * warning are told apart. Input that ends the process is run as a death test, which checks the
 * exit code and standard error.
 */
#include "source/text.h"

#include <gtest/gtest.h>

#include "ends_run.h"

#include <fstream>

#include "log_capture.h"

using Strings = std::vector<std::string>;

class TextSource : public LogCapture {};

// Trimming comes before the length check: "  y  " shrinks to one byte and is dropped, while "ab"
// is kept. Trimmed blanks include the vertical tab, U+00A0 (C2 A0) and U+3000 (E3 80 80).
TEST_F(TextSource, NamesInFileOrderTrimmedShortLinesSkipped) {
  struct Case {
    const char* what;
    std::string content;
    Strings names;
  } cases[] = {
      {"blank line, trailing blanks, no final newline", "a.example\n\nb.example   \nc.example", {"a.example", "b.example", "c.example"}},
      {"one byte skipped, two taken", "x\nab\n  y  \n", {"ab"}},
      {"no comments, inner blanks kept", "#commented.example\nsite one.example two.example\n",
       {"#commented.example", "site one.example two.example"}},
      {"duplicates and case kept", "A.example\na.example\nA.example\n", {"A.example", "a.example", "A.example"}},
      {"windows line ends", "a.example\r\nb.example\r\n", {"a.example", "b.example"}},
      {"tabs and no-break spaces", "\ta.example\xC2\xA0\n\xE3\x80\x80" "b.example\v\n", {"a.example", "b.example"}},
      {"empty file", "", {}},
      {"only blank and short lines", "\n \n\r\nz\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source::TextNames(c.content), c.names) << c.what;
    // One message is expected for each name and nothing else, so blank and short lines must be
    // dropped without a word.
    Strings expected;
    for (const auto& n : c.names) expected.push_back("Adding check for: " + n);
    EXPECT_EQ(messages(), expected) << c.what;
  }
}

TEST_F(TextSource, ReadsTheNamedFile) {
  auto path = std::filesystem::temp_directory_path() / ("rz-text-" + std::to_string(getpid()));
  std::ofstream(path) << "one.example\ntwo.example\n";
  EXPECT_EQ(source::Text(path.string()), (Strings{"one.example", "two.example"}));
  std::filesystem::remove(path);
}

TEST_F(TextSource, UnreadableFileEndsTheProcess) {
  EXPECT_EXIT(EndsRun([&] { source::Text("/nonexistent/sites.txt"); }), ::testing::ExitedWithCode(1),
              "Error reading file: open /nonexistent/sites.txt: No such file or directory");
}

TEST_F(TextSource, LinesWithControlCharactersAreSkippedAndShownEscaped) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    // A std::string and not a C string, so that the case with a NUL keeps the bytes behind it.
    std::string line;
    std::string shown;  // the line as the warning shows it
  } cases[] = {
      {"NUL that would cut the name", "shop.test\0evil.example"s, R"("shop.test\x00evil.example")"},
      {"escape sequence", "\x1b[31mred.example", R"("\x1b[31mred.example")"},
      {"inner tab, carriage return and bell", "a\tb\rc\x07.example", R"("a\tb\rc\x07.example")"},
      {"DEL", "del\x7f.example", R"("del\x7f.example")"},
      {"C1 control", "c1\xC2\x9b" "31m.example", R"("c1\u009b31m.example")"},
      {"quotes and backslashes of such a line", "\"q\\\x01\"", R"("\"q\\\x01\"")"},
      {"bytes that are not UTF-8", "\xff\x01.example", R"("\xff\x01.example")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bad line is dropped whole, not cut at the control character, and its neighbours are
    // still taken, with the warning logged between their messages.
    EXPECT_EQ(source::TextNames("before.example\n" + c.line + "\nafter.example\n"),
              (Strings{"before.example", "after.example"}));
    EXPECT_EQ(messages(), (Strings{"Adding check for: before.example",
                                   "Skipping a line with control characters: " + c.shown,
                                   "Adding check for: after.example"}));
  }
  // Names in other scripts are no control characters.
  EXPECT_EQ(source::TextNames("b\xC3\xBC" "cher.example\n"), (Strings{"b\xC3\xBC" "cher.example"}));
}

TEST_F(TextSource, OnlyRegularFilesOfAtMost64MiBAreRead) {
  // /dev/zero never reaches an end, so it has to be refused for its kind and not for its size.
  EXPECT_EXIT(EndsRun([&] { source::Text("/dev/zero"); }), ::testing::ExitedWithCode(1),
              "Error reading file: read /dev/zero: not a regular file");
  auto path = std::filesystem::temp_directory_path() / ("rz-text-big-" + std::to_string(getpid()));
  { std::ofstream create(path); }
  // 64 << 20 is 67108864 bytes; one more is just over the limit.
  std::filesystem::resize_file(path, (size_t{64} << 20) + 1);  // sparse: nothing is written
  EXPECT_EXIT(EndsRun([&] { source::Text(path.string()); }), ::testing::ExitedWithCode(1),
              "Error reading file: read " + path.string() + ": more than 64 MiB");
  std::filesystem::remove(path);
}
