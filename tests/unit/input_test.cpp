#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/dialogue.h"
#include "input/input.h"
#include "platform/utf8.h"

namespace {

// A prompt run over a given input text; what it wrote and what it returned.
struct Exchange {
  std::optional<std::string> answer;
  std::string shown;
};

// Several prompts in a row over one input, as the dialogue asks them.
std::vector<Exchange> askAll(const std::string& typed, const std::vector<input::Prompt>& prompts) {
  std::FILE* in = std::tmpfile();
  std::fwrite(typed.data(), 1, typed.size(), in);
  std::rewind(in);
  std::vector<Exchange> out;
  for (const auto& prompt : prompts) {
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* shown = open_memstream(&buf, &size);
    auto answer = input::Ask(in, shown, prompt);
    std::fclose(shown);
    out.push_back({answer, std::string(buf, size)});
    std::free(buf);
  }
  std::fclose(in);
  return out;
}

Exchange askOne(const std::string& typed, const input::Prompt& prompt) { return askAll(typed, {prompt})[0]; }

}  // namespace

TEST(InputPrompt, ShowsTheCurrentValueOrAsterisks) {
  EXPECT_EQ(askOne("x\n", {"Locality", "", ""}).shown, "Locality []: ");
  EXPECT_EQ(askOne("x\n", {"Locality", "", "Town"}).shown, "Locality [Town]: ");
  for (const char* current : {"", "hunter2"})
    EXPECT_EQ(askOne("x\n", {"Password", "", current, false, true}).shown, "Password [***************]: ");
}

TEST(InputPrompt, AnswerIsTrimmedAndEnterTakesTheCurrentValue) {
  struct Case {
    std::string typed;
    std::string current;
    std::string answer;
  };
  const Case cases[] = {
      {"  Main Street 1 \t\r\n", "", "Main Street 1"},
      {"\n", "stored", "stored"},
      {" \t \n", "stored", "stored"},
      {"\u00a0\u3000new\u2003\n", "stored", "new"},  // Unicode white space
      {"last line without end", "stored", "last line without end"},
      {"", "stored", "stored"},  // end of input counts as an empty line
      {"\xff x \xff\n", "", "\xff x \xff"},
  };
  for (const auto& [typed, current, answer] : cases) {
    auto got = askOne(typed, {"Street 1", "", current});
    EXPECT_EQ(got.answer, answer) << typed;
  }
}

TEST(InputPrompt, InvalidAnswerIsRefusedWithItsPatternThenAskedAgain) {
  auto got = askOne("par1_x\nPAR1_x\n", {"User name", config::kUserNameFormat, ""});
  EXPECT_EQ(got.answer, "PAR1_x");
  EXPECT_EQ(got.shown,
            "User name []:  * Invalid User name format, should match ^PAR[0-9]+\\_.+$\n"
            "User name []: ");
}

TEST(InputPrompt, CurrentValueIsCheckedLikeATypedOne) {
  auto got = askOne("\nDE\n", {"Country (e.g. US)", config::kCountryFormat, "de"});
  EXPECT_EQ(got.answer, "DE");
  EXPECT_EQ(got.shown,
            "Country (e.g. US) [de]:  * Invalid Country (e.g. US) format, should match ^[A-Z]{2}$\n"
            "Country (e.g. US) [de]: ");
}

TEST(InputPrompt, EmptyRequiredAnswerRepeatsSilentlyOptionalOneMayBeEmpty) {
  auto required = askOne("\n  \nTown\n", {"Locality", "", ""});
  EXPECT_EQ(required.answer, "Town");
  EXPECT_EQ(required.shown, "Locality []: Locality []: Locality []: ");
  auto optional = askOne("\nnext\n", {"Street 2", "", "", true});
  EXPECT_EQ(optional.answer, "");
  EXPECT_EQ(optional.shown, "Street 2 []: ");
  // A stored optional line cannot be emptied: Enter takes it over.
  EXPECT_EQ(askOne("\n", {"Street 2", "", "Floor 2", true}).answer, "Floor 2");
}

TEST(InputPrompt, EndOfInputStopsAPromptThatCannotBeSatisfied) {
  struct Case {
    const char* what;
    std::string typed;
    input::Prompt prompt;
    std::string shown;
  };
  const Case cases[] = {
      {"required, nothing stored", "", {"Locality", "", ""}, "Locality []: "},
      {"required after empty lines", "\n\n", {"Locality", "", ""}, "Locality []: Locality []: Locality []: "},
      {"stored value invalid",
       "",
       {"Country (e.g. US)", config::kCountryFormat, "us"},
       "Country (e.g. US) [us]:  * Invalid Country (e.g. US) format, should match ^[A-Z]{2}$\n"},
      {"hidden", "", {"Password", "", "", false, true}, "Password [***************]: "},
  };
  for (const auto& [what, typed, prompt, shown] : cases) {
    auto got = askOne(typed, prompt);
    EXPECT_FALSE(got.answer) << what;
    EXPECT_EQ(got.shown, shown) << what;
  }
  EXPECT_EQ(askOne("", {"Street 3", "", "", true}).answer, "");
}

TEST(InputPrompt, AnswersInOneWriteGoToSuccessivePrompts) {
  auto got = askAll("PAR1_a\nsecret\ntesting\n", {{"User name", config::kUserNameFormat, ""},
                                                   {"Password", "", "", false, true},
                                                   {"Environment", config::kEnvironmentFormat, ""}});
  EXPECT_EQ(got[0].answer, "PAR1_a");
  EXPECT_EQ(got[1].answer, "secret");
  EXPECT_EQ(got[2].answer, "testing");
  EXPECT_EQ(got[1].shown, "Password [***************]: ");  // not a terminal: no extra line end
}

TEST(InputPatterns, AcceptAndRefuse) {
  struct Case {
    const char* format;
    const char* answer;
    bool ok;
  };
  const std::string digits25(25, '7'), digits26(26, '7'), digits20(20, '7'), digits21(21, '7');
  const std::string org25 = "+" + digits25, org26 = "+" + digits26;
  const std::string contact20 = "+" + digits20, contact21 = "+" + digits21;
  const Case cases[] = {
      {config::kUserNameFormat, "PAR12_a", true},
      {config::kUserNameFormat, "PAR1_with more_", true},
      {config::kUserNameFormat, "PAR_a", false},
      {config::kUserNameFormat, "par12_a", false},
      {config::kUserNameFormat, "PAR12_", false},
      {config::kUserNameFormat, "PAR12-a", false},
      {config::kUserNameFormat, "xPAR12_a", false},
      {config::kEnvironmentFormat, "production", true},
      {config::kEnvironmentFormat, "testing", true},
      {config::kEnvironmentFormat, "staging", true},
      {config::kEnvironmentFormat, "Production", false},
      {config::kEnvironmentFormat, "test", false},
      {config::kEnvironmentFormat, "testingstaging", false},
      {config::kCountryFormat, "US", true},
      {config::kCountryFormat, "us", false},
      {config::kCountryFormat, "USA", false},
      {config::kCountryFormat, "Ü", false},
      {config::kOrganizationPhoneFormat, "+12345", true},
      {config::kOrganizationPhoneFormat, org25.c_str(), true},
      {config::kOrganizationPhoneFormat, org26.c_str(), false},
      {config::kOrganizationPhoneFormat, "+1234", false},
      {config::kOrganizationPhoneFormat, "+123 456", false},
      {config::kOrganizationPhoneFormat, "+123-456", false},
      {config::kOrganizationPhoneFormat, "0031123456", false},
      {config::kOrganizationPhoneFormat, "+١٢٣٤٥٦", false},  // digits of another script
      {config::kContactPhoneFormat, contact20.c_str(), true},
      {config::kContactPhoneFormat, contact21.c_str(), false},
      {config::kContactPhoneFormat, "+1234", false},
      {config::kContactPhoneFormat, "+12 345", false},
      {config::kEmailFormat, "a@b.c", true},
      {config::kEmailFormat, "first.last@mail.example.com", true},
      {config::kEmailFormat, "a@bc", false},
      {config::kEmailFormat, "@b.c", false},
      {config::kEmailFormat, "a@.c", false},
      {config::kEmailFormat, "a@b.", false},
  };
  for (const auto& [format, answer, ok] : cases) {
    EXPECT_EQ(input::Matches(format, answer), ok) << format << " " << answer;
  }
}

TEST(InputTrim, WhiteSpaceOfEveryKind) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u0085\u00a0x\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xc2 x", "\xc2 x"},                // a stray byte is kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::TrimSpace(in), out) << testing::PrintToString(in);
}
