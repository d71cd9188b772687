/*
 * Writes small answers files to disk, reads them back with input::ReadAnswers and checks the
 * values and line numbers, or the exact refusal text. What was read then goes with a Prompt to
 * input::Answer, which must give a value or an error as it would for typed input. Both calls
 * return a result that is either a value or an error, so the tests check which one it is before
 * they look inside.
 */
#include "input/answers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const std::vector<std::string> kKnown = {"UserName", "Password", "Organization.Country"};

// An answers file in the temporary directory, one per test and process
// (they may run at the same time, from any working directory).
std::string answersFile(const std::string& text, mode_t mode = 0600) {
  // The name is fixed within one test, so a second call there replaces the first file. Each file
  // must therefore be read before the next one is made.
  const std::string path = ::testing::TempDir() + "rz-answers-" + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf";
  std::remove(path.c_str());
  // The unnamed stream closes at the end of this statement, so the text is on disk before the mode
  // changes and the path is returned.
  std::ofstream(path) << text;
  // Set explicitly because the umask would narrow a mode given at creation, and a refusal quotes
  // the mode: 0604 has to arrive as 0604.
  chmod(path.c_str(), mode);
  return path;
}

}  // namespace

TEST(AnswersFile, ReadsKeysValuesAndLines) {
  auto file = input::ReadAnswers(answersFile("# comment\n\n  UserName =  PAR1_a = b \r\nOrganization.Country=\n"),
                                 kKnown, {"Password"});
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->values.size(), 2u);
  EXPECT_EQ(file->values["UserName"].value, "PAR1_a = b");
  EXPECT_EQ(file->values["UserName"].line, 3);
  EXPECT_EQ(file->values["Organization.Country"].value, "");
  // The mode matters only for a file that holds a secret.
  EXPECT_TRUE(input::ReadAnswers(answersFile("UserName = x\n", 0644), kKnown, {"Password"}));
}

TEST(AnswersFile, RefusalsNameTheLineAndKey) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;
  };
  // Keys are compared with their case, and a repeated key is reported with both lines: 3 for the
  // second, 1 for the first.
  const Case cases[] = {
      {"UserName = a\nusername = b\n", 0600, "line 2: unknown key \"username\""},
      {"UserName = a\n\nUserName = b\n", 0600, "line 3: UserName is given again (first on line 1)"},
      {"UserName\n", 0600, "line 1: not \"key = value\""},
      {" = x\n", 0600, "line 1: unknown key \"\""},
      {"Password = s\n", 0604,
       "it holds a password and can be read by other users (mode 0604); make it readable by its owner only "
       "(chmod 600)"},
  };
  for (const Case& c : cases) {
    auto file = input::ReadAnswers(answersFile(c.text, c.mode), kKnown, {"Password"});
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error(), c.error) << c.text;
  }
  auto missing = input::ReadAnswers("no-such-answers.conf", kKnown, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot be opened: No such file or directory");
}

TEST(AnswersFile, AnswersAreJudgedLikeTypedOnes) {
  auto file = input::ReadAnswers(answersFile("UserName = par1_x\nOrganization.Country = NL\nPassword =\n"), kKnown, {});
  ASSERT_TRUE(file);
  const input::Prompt country{"Country (e.g. US)", "^[A-Z]{2}$", "US"};
  EXPECT_EQ(input::Answer(*file, "Organization.Country", country).value_or("?"), "NL");
  // A value that is given but does not match is refused; the stored PAR1_old does not step in for
  // it.
  EXPECT_EQ(input::Answer(*file, "UserName", {"User name", "^PAR[0-9]+\\_.+$", "PAR1_old"}).error(),
            "line 1: UserName does not match ^PAR[0-9]+\\_.+$");
  // An empty value or a missing key is Enter: the current value, judged too.
  EXPECT_EQ(input::Answer(*file, "Password", {"Password", "", "stored", false, true}).value_or("?"), "stored");
  EXPECT_EQ(input::Answer(*file, "Password", {"Password", "", "", false, true}).error(),
            "Password is not given and nothing is stored");
  // Nothing is given or stored here either, but the fourth member is true, so the empty value is
  // accepted instead of refused.
  EXPECT_EQ(input::Answer(*file, "Street", {"Street 2", "", "", true}).value_or("?"), "");
  EXPECT_EQ(input::Answer(*file, "Country", {"Country (e.g. US)", "^[A-Z]{2}$", "us"}).error(),
            "Country is not given and the stored value does not match ^[A-Z]{2}$");
}
