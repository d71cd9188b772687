#include "source/text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.h"

using Strings = std::vector<std::string>;

class TextSource : public LogCapture {};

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
    EXPECT_EQ(source::textNames(c.content), c.names) << c.what;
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
  EXPECT_EXIT(source::Text("/nonexistent/sites.txt"), ::testing::ExitedWithCode(1),
              "Error reading file: open /nonexistent/sites.txt: No such file or directory");
}
