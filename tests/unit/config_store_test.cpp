/*
 * Covers the block cipher and the pair of files, data and key, behind a stored configuration.
 * WriteTo takes the key from its file, or makes one if there is none, and writes the padded JSON
 * text encrypted; ReadFrom goes the opposite way into a record of the caller. Each 16-byte block
 * is encrypted by itself with no random part, so equal key and text give equal bytes, and the
 * tests can compute the expected file with EncryptBlocks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/codec.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// 32 characters, the length the cipher demands. They are used as bytes, not read as hexadecimal
// digits.
const std::string kKey = "0123456789abcdefghijklmnopqrstuv";

// Two digits make one byte, so "8e" gives 142. The input must consist of digit pairs; std::stoi
// throws on a pair such as "zz".
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The process id in the directory name keeps test processes that run side by side apart, and the
// first remove_all clears what an earlier process with the same id left. files_ only names the
// paths; neither file exists until a test makes it.
class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rz-config-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    files_.data = (dir_ / "config.data").string();
    files_.key = (dir_ / "config.key").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // When the write fails, ASSERT_TRUE leaves only this helper; the calling test goes on with the
  // failure recorded.
  void put(const std::string& path, const std::string& bytes) { ASSERT_TRUE(platform::WriteFile(path, bytes, 0600)); }
  // A file that cannot be read gives an empty text, just like an empty file.
  std::string get(const std::string& path) { return platform::ReadFile(path).value_or(""); }
  // The mask keeps the permission bits and drops the file type. The struct starts at zero, so a
  // missing file gives mode 0, which matches no expected mode.
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir_;
  config::StoreFiles files_;
};

}  // namespace

TEST(ConfigCipher, Aes256KnownAnswerBlockByBlock) {
  // FIPS-197 appendix C.3, twice: the same block gives the same cipher block.
  std::string key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::string block = unhex("00112233445566778899aabbccddeeff");
  std::string sealed = unhex("8ea2b7ca516745bfeafc49904b496089");
  EXPECT_EQ(config::EncryptBlocks(key, block + block).value(), sealed + sealed);
  EXPECT_EQ(config::DecryptBlocks(key, sealed + sealed).value(), block + block);
  // A tail shorter than a block is not decrypted: it comes back as zero bytes.
  EXPECT_EQ(config::DecryptBlocks(key, sealed + "abc").value(), block + std::string(3, '\0'));
}

TEST(ConfigCipher, KeyOfWrongLengthIsRefused) {
  // 16 bytes would do for AES-128, but only the 32 bytes of AES-256 are taken; 31 and 33 lie on
  // both sides of that length.
  for (size_t size : {0, 16, 31, 33}) {
    auto result = config::EncryptBlocks(std::string(size, 'k'), std::string(16, ' '));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("key size " + std::to_string(size)), std::string::npos) << result.error();
    EXPECT_FALSE(config::DecryptBlocks(std::string(size, 'k'), std::string(16, ' ')));
  }
}

TEST_F(ConfigStore, FirstWriteMakesAPrivateKeyAndAPrivateFile) {
  // Under this mask a file made with 0666 would come out as 0644, so the 0600 below cannot be the
  // work of the mask.
  mode_t old = umask(022);
  config::WriteTo(files_, {});
  umask(old);
  std::string key = get(files_.key);
  ASSERT_EQ(key.size(), 32u);
  // Visible ASCII characters without the blank. Such a key holds no line feed, so dropping one
  // final line feed on reading cannot shorten it.
  for (char c : key) EXPECT_TRUE(c > ' ' && c <= '~') << int(c);
  EXPECT_EQ(modeOf(files_.key), 0600u);
  EXPECT_EQ(modeOf(files_.data), 0600u);
  std::string data = get(files_.data);
  EXPECT_EQ(data.size(), 304u);
  EXPECT_EQ(config::DecryptBlocks(key, data).value(), config::PlainText({}));
}

TEST_F(ConfigStore, WriteUsesTheExistingKeyAndKeepsTheFileMode) {
  put(files_.key, kKey);
  put(files_.data, "old");
  // 0640 differs from the 0600 that put and a first write use, so a kept mode can be told from a
  // fresh one.
  chmod(files_.data.c_str(), 0640);
  config::Config c;
  c.UserName = "PAR1_x";
  config::WriteTo(files_, c);
  EXPECT_EQ(get(files_.key), kKey);
  EXPECT_EQ(modeOf(files_.data), 0640u);
  EXPECT_EQ(get(files_.data), config::EncryptBlocks(kKey, config::PlainText(c)).value());
}

TEST_F(ConfigStore, RoundTripThroughTheFiles) {
  config::Config c;
  c.UserName = "PAR9_\"<&>\\";
  c.Organization.Locality = "Ørsted\x01\n";
  c.Contact.Email = "a@b.c";
  config::WriteTo(files_, c);
  config::Config back;
  ASSERT_TRUE(config::ReadFrom(files_, back));
  EXPECT_EQ(back, c);
}

TEST_F(ConfigStore, RecordsDifferingInOneBlockGiveFilesDifferingInThatBlock) {
  put(files_.key, kKey);
  config::Config a, b;
  a.Password = "aaaa";
  b.Password = "bbbb";
  // The password starts at character 27, behind the empty user name, and ends at 30; 27 / 16 and
  // 30 / 16 are both 1. The assertion guards this, since letters spread over two blocks would
  // change both.
  const size_t changed = config::PlainText(a).find("aaaa") / 16;
  ASSERT_EQ(changed, (config::PlainText(a).find("aaaa") + 3) / 16);
  config::WriteTo(files_, a);
  std::string first = get(files_.data);
  config::WriteTo(files_, b);
  std::string second = get(files_.data);
  ASSERT_EQ(first.size(), second.size());
  // Two blocks must be equal exactly when they are not the changed one, so a change that spreads
  // fails as well as one that is missing.
  for (size_t block = 0; block < first.size() / 16; ++block)
    EXPECT_EQ(first.substr(block * 16, 16) == second.substr(block * 16, 16), block != changed) << block;
}

TEST_F(ConfigStore, ReadFailures) {
  config::Config want;
  want.UserName = "PAR1_x";
  const std::string sealed = config::EncryptBlocks(kKey, config::PlainText(want)).value();
  struct Case {
    const char* what;
    std::string data;
    std::string key;
  };
  // The cut at 32 bytes still holds the whole UserName, characters 13 to 18, yet it must not reach
  // the record. Two line ends leave 33 bytes once one is dropped. The Windows line end leaves 32,
  // the right length, but the last one is a carriage return, so it is a different key.
  const Case cases[] = {
      {"empty file", "", kKey},
      {"shorter than a block", sealed.substr(0, 15), kKey},
      {"value cut at a block end", sealed.substr(0, 32), kKey},
      {"written under another key", sealed, "vutsrqponmlkjihgfedcba9876543210"},
      {"key too short", sealed, kKey.substr(0, 31)},
      {"key with two line ends", sealed, kKey + "\n\n"},
      {"key with a Windows line end", sealed, kKey.substr(1) + "\r\n"},
  };
  for (const auto& [what, data, key] : cases) {
    put(files_.data, data);
    put(files_.key, key);
    config::Config into;
    into.Password = "unchanged";
    EXPECT_FALSE(config::ReadFrom(files_, into)) << what;
    EXPECT_EQ(into.Password, "unchanged") << what;
    EXPECT_TRUE(into.UserName.empty()) << what;
  }
}

TEST_F(ConfigStore, OneFinalLineFeedIsNoPartOfTheKey) {
  config::Config want;
  want.UserName = "PAR1_x";
  put(files_.key, kKey + "\n");
  put(files_.data, config::EncryptBlocks(kKey, config::PlainText(want)).value());
  config::Config into;
  ASSERT_TRUE(config::ReadFrom(files_, into));
  EXPECT_EQ(into, want);
  // The save keeps using the same key and leaves its file as it is.
  config::WriteTo(files_, want);
  EXPECT_EQ(get(files_.key), kKey + "\n");
  EXPECT_EQ(get(files_.data), config::EncryptBlocks(kKey, config::PlainText(want)).value());
}

// With neither file there, the error names the data file. Once that exists the key is the one
// named: unlike a write, a read makes no key.
TEST_F(ConfigStore, MissingFileOrKeyIsAnError) {
  config::Config into;
  auto noFile = config::ReadFrom(files_, into);
  ASSERT_FALSE(noFile);
  EXPECT_NE(noFile.error().find("config.data"), std::string::npos) << noFile.error();
  put(files_.data, std::string(32, 'x'));
  auto noKey = config::ReadFrom(files_, into);
  ASSERT_FALSE(noKey);
  EXPECT_NE(noKey.error().find("config.key"), std::string::npos) << noKey.error();
}

// DecryptBlocks turns the five extra bytes into zero bytes and DecodeJson stops after the first
// value, so the file length need not be a multiple of 16.
TEST_F(ConfigStore, TailOutsideTheWholeBlocksIsIgnored) {
  config::Config want;
  want.Contact.FirstName = "Jane";
  put(files_.key, kKey);
  put(files_.data, config::EncryptBlocks(kKey, config::PlainText(want)).value() + "tail!");
  config::Config into;
  ASSERT_TRUE(config::ReadFrom(files_, into));
  EXPECT_EQ(into, want);
}

TEST_F(ConfigStore, MemberOfTheWrongTypeKeepsTheMembersBeforeIt) {
  put(files_.key, kKey);
  std::string plain = R"({"username":"PAR1_x","Password":7})";
  // Brings the text to whole blocks: it has 34 characters, so 14 blanks make 48, which is three
  // blocks.
  plain.append(48 - plain.size(), ' ');
  put(files_.data, config::EncryptBlocks(kKey, plain).value());
  config::Config into;
  // Differs from ReadFailures, where the record stays untouched: this text is complete JSON, so
  // username is stored before the number in Password fails.
  EXPECT_FALSE(config::ReadFrom(files_, into));
  EXPECT_EQ(into.UserName, "PAR1_x");
}
