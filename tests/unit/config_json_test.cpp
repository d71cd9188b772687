/*
 * Pins down how a configuration record turns into JSON text and back. EncodeJson gives compact
 * text with a fixed member order, PlainText adds a line feed and then blanks up to a multiple of
 * 16 characters, and DecodeJson fills a record that the caller passes in. Several tests fill that
 * record beforehand and check what a decode leaves in it: unknown members and syntax errors change
 * nothing, while a member of the wrong type fails only after the members before it were stored.
 * Error texts are tested for what they must not contain, since the input holds a password.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/codec.h"

namespace {

// A record with nearly all fields filled, the baseline for tests that check what a decode leaves
// alone. Organization and Contact are filled by position, so a change in the order of their fields
// shifts these values.
config::Config full() {
  config::Config c;
  c.UserName = "PAR12_api";
  c.Password = "s3cret";
  c.Environment = "testing";
  c.Organization = {"Acme", "Unit", "Main 1", "Floor 2", "", "Springfield", "IL", "62701", "US", "+12175550100"};
  c.Contact = {"Jane", "Doe", "+12175550101", "jane@acme.example"};
  return c;
}

// The raw pieces are joined without a separator, so each one carries its own commas. The length,
// 297, is the base of the padding numbers further down.
const std::string kEmptyJson =
    R"({"UserName":"","Password":"","Environment":"","Organization":{"Organization":"","OrganizationalUnit":"",)"
    R"("AddressLine1":"","AddressLine2":"","AddressLine3":"","Locality":"","StateOrProvince":"","PostalCode":"",)"
    R"("Country":"","Phone":""},"Contact":{"FirstName":"","LastName":"","Phone":"","Email":""}})";

}  // namespace

TEST(ConfigJson, EmptyRecordIsCompactInFieldOrder) {
  EXPECT_EQ(config::EncodeJson({}), kEmptyJson);
  EXPECT_EQ(kEmptyJson.size(), 297u);
  EXPECT_EQ(config::PlainText({}), kEmptyJson + "\n      ");
}

TEST(ConfigJson, PaddingFillsTheLastBlockWithBlanks) {
  struct Case {
    size_t userName;
    size_t size;
    size_t blanks;
  };
  // 297 + 1 + 6 = 304; a six-character name fills the block exactly; one more
  // character needs a whole block of blanks but one.
  for (auto [userName, size, blanks] : {Case{0, 304, 6}, Case{6, 304, 0}, Case{7, 320, 15}, Case{5, 304, 1}}) {
    config::Config c;
    c.UserName.assign(userName, 'u');
    std::string plain = config::PlainText(c);
    EXPECT_EQ(plain.size(), size) << userName;
    // The last character that is no blank must be the line feed. For an empty name that is index
    // 304 - 6 - 1 = 297, directly behind the JSON.
    EXPECT_EQ(plain.find_last_not_of(' '), size - blanks - 1) << userName;
    EXPECT_EQ(plain[size - blanks - 1], '\n') << userName;
  }
}

TEST(ConfigJson, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"\x7f/'", "\x7f/'"},
      {"Müller €𝄞", "Müller €𝄞"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"\u2027\u202a", "\u2027\u202a"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stands as it is
      {"a\xffz", "a\\ufffdz"},
      {"\xc3", "\\ufffd"},                                  // cut short
      {"\xe2\x82", "\\ufffd\\ufffd"},                       // every stray byte by itself
      {"\xc0\xaf", "\\ufffd\\ufffd"},                       // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},            // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    config::Config c;
    c.Contact.Email = in;
    std::string json = config::EncodeJson(c);
    const std::string head = R"("Email":")";
    // Email is the last member, so behind its opening quote come only the escaped value, the
    // closing quote and two braces. Quotes inside a value are escaped, so the search from the end
    // cannot stop within the value.
    auto at = json.rfind(head);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(json.substr(at + head.size()), out + "\"}}") << testing::PrintToString(in);
  }
}

TEST(ConfigJson, RoundTripKeepsEveryText) {
  config::Config c = full();
  c.UserName = "PAR1_\"quoted\" back\\slash";
  // The explicit length 12 carries the zero byte and the "end" behind it; without it the text
  // would stop at the zero byte.
  c.Password = std::string("ctl\x01\x1f\t\r\n\0end", 12);
  c.Organization.Organization = "Smith & Sons <Ltd>";
  c.Organization.Locality = "Zürich Ærø 東京 😀 \u2028";
  c.Contact.Email = "x@y.z/>";
  config::Config back;
  // Decoding PlainText and not EncodeJson shows that the line feed and blanks at the end do not
  // disturb the decoder.
  ASSERT_TRUE(config::DecodeJson(config::PlainText(c), back));
  EXPECT_EQ(back, c);
}

TEST(ConfigJson, InvalidUtf8ComesBackAsReplacementCharacter) {
  config::Config c;
  c.Password = "a\xff";
  config::Config back;
  ASSERT_TRUE(config::DecodeJson(config::EncodeJson(c), back));
  EXPECT_EQ(back.Password, "a\xef\xbf\xbd");
}

TEST(ConfigJson, OnlyTheFirstValueIsDecoded) {
  config::Config back;
  // The length 10 keeps the two zero bytes in front of the garbage; a decrypted text can end in
  // zero bytes as well.
  std::string buffer = R"({"UserName":"a"})" + std::string("\0\0garbage{", 10);
  ASSERT_TRUE(config::DecodeJson(buffer, back));
  EXPECT_EQ(back.UserName, "a");
  // The second value has a UserName of the wrong type, which would be an error if it were read.
  ASSERT_TRUE(config::DecodeJson(" \n {\"Password\":\"p\"} {\"UserName\":5}", back));
  EXPECT_EQ(back.Password, "p");
}

TEST(ConfigJson, MemberNamesMatchExactlyOrIgnoringCase) {
  config::Config back;
  // Phone occurs in both nested objects, so each number must land in the object that holds it.
  ASSERT_TRUE(config::DecodeJson(R"({"USERNAME":"u","password":"p","organization":{"COUNTRY":"US",)"
                                 R"("phone":"+1"},"Contact":{"email":"e@x.y","Phone":"+2"}})",
                                 back));
  EXPECT_EQ(back.UserName, "u");
  EXPECT_EQ(back.Password, "p");
  EXPECT_EQ(back.Organization.Country, "US");
  EXPECT_EQ(back.Organization.Phone, "+1");
  EXPECT_EQ(back.Contact.Email, "e@x.y");
  EXPECT_EQ(back.Contact.Phone, "+2");
}

TEST(ConfigJson, UnknownMembersAreSkippedAndMissingOnesKeepTheirValue) {
  config::Config back = full();
  // The UserName nested in Extra must not reach the record, and an Organization object with
  // nothing but an unknown member must leave the whole group as it was.
  ASSERT_TRUE(config::DecodeJson(R"({"Extra":{"UserName":"no","deep":[[{"a":1}],null]},"User_Name":"no",)"
                                 R"("Environment":"production","Organization":{"Fax":[1,2]}})",
                                 back));
  config::Config want = full();
  want.Environment = "production";
  EXPECT_EQ(back, want);
}

// A failed decode does not undo what it has stored, so a caller that needs its old record after an
// error has to keep a copy.
TEST(ConfigJson, NonStringMemberIsAnErrorButEarlierMembersStay) {
  const char* cases[] = {
      R"({"UserName":"kept","Password":5,"Environment":"production"})",
      R"({"UserName":"kept","Password":null})",
      R"({"UserName":"kept","Password":{"a":"b"}})",
      R"({"UserName":"kept","Organization":"flat"})",
      R"({"UserName":"kept","Contact":{"Email":["a"]}})",
  };
  for (const char* text : cases) {
    config::Config back;
    auto result = config::DecodeJson(text, back);
    EXPECT_FALSE(result) << text;
    EXPECT_EQ(back.UserName, "kept") << text;
    EXPECT_TRUE(back.Password.empty()) << text;
  }
}

// Here nothing may be stored, even where the text starts with a finished UserName member: the
// value must prove complete before the record is touched. The 100000 open brackets must end in an
// error too, not in an exhausted stack.
TEST(ConfigJson, NoCompleteValueIsAnErrorAndChangesNothing) {
  const std::string cases[] = {
      "",
      std::string(16, '\0'),
      R"({"UserName":"new")",
      R"({"UserName":"new",})",
      "\x8f\x12\xa0garbage",
      R"("just a string")",
      "[1,2]",
      "42",
      std::string(100000, '['),
      R"({"UserName":"new","deep":)" + std::string(100000, '['),
  };
  for (const auto& text : cases) {
    config::Config back = full();
    auto result = config::DecodeJson(text, back);
    // Cut to 40 characters because two of the cases are longer than 100000.
    EXPECT_FALSE(result) << text.substr(0, 40);
    EXPECT_EQ(back, full()) << text.substr(0, 40);
  }
}

// The decrypted text may hold the password: an error says where and what
// kind of fault, never what was read.
TEST(ConfigJson, ErrorsNeverQuoteTheText) {
  // The secret stands in an unfinished string, as a bare word, beside a raw tab, a bad escape and
  // a bad byte, behind a number too large for a double, and once as a member name.
  const std::string cases[] = {
      R"({"UserName":"u","Password":"TopSecret)",
      R"({"UserName":"u","Password":TopSecret})",
      "{\"UserName\":\"u\",\"Password\":\"Top\tSecret\"}",
      R"({"UserName":"u","Password":"TopSecret\x"})",
      "{\"UserName\":\"u\",\"Password\":\"TopSecret\xff\"}",
      R"({"UserName":"u","Password":1e99999TopSecret})",
      R"({"UserName":"u","TopSecret":1e99999})",
      R"({"UserName":"u","Password":"TopSecret" "x"})",
  };
  for (const auto& text : cases) {
    config::Config back;
    auto result = config::DecodeJson(text, back);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().find("Secret"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("last read"), std::string::npos) << result.error();
    EXPECT_TRUE(result.error().starts_with("the configuration is not valid JSON: ")) << result.error();
  }
  config::Config back;
  // Bytes are counted from 1: the text up to and including the comma takes 16, so the closing
  // brace is byte 17.
  EXPECT_EQ(config::DecodeJson(R"({"Password":"p",})", back).error(),
            "the configuration is not valid JSON: syntax error while parsing object key - unexpected '}'; "
            "expected string literal (byte 17)");
}
