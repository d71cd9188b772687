/*
 * Fixes the byte layout of a stored table from names to signed counts, as EncodeDelay writes it
 * and DecodeDelay reads it. A file is a constant 15-byte type definition followed by one table:
 * its length, a type number, a header byte, the number of entries, and for each entry the length
 * of the name, the name and the count. Known layouts are spelled out in bytes for both directions,
 * so a mistake shared by writer and reader cannot cancel out. Other tests damage such files, by
 * hand and at random, and look at the errors.
 */
#include "reruzavazad/delaydata.h"

#include <gtest/gtest.h>

#include <random>

using reruzavazad::DecodeDelay;
using reruzavazad::DelayTable;
using reruzavazad::EncodeDelay;

namespace {

// The length is given because the text holds zero bytes; a string made from the bare literal would
// stop at the first one.
const std::string kDefinition("\x0E\xFF\x81\x04\x01\x02\xFF\x82\x00\x01\x0C\x01\x04\x00\x00", 15);

// Takes int so that values above 0x7F can stand in the braces without a cast; each one is cut to a
// single byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

}  // namespace

TEST(DelayData, WritesTheKnownLayouts) {
  EXPECT_EQ(EncodeDelay({}), kDefinition + bytes({0x04, 0xFF, 0x82, 0x00, 0x00}));
  // The leading 0x09 counts the bytes behind it: two for the type, one each for header, number of
  // entries and name length, three letters and the count. The count 1 is stored as 2.
  EXPECT_EQ(EncodeDelay({{"abc", 1}}), kDefinition + bytes({0x09, 0xFF, 0x82, 0x00, 0x01, 0x03, 'a', 'b', 'c', 0x02}));
  EXPECT_EQ(EncodeDelay({{"abc", 6}}), kDefinition + bytes({0x09, 0xFF, 0x82, 0x00, 0x01, 0x03, 'a', 'b', 'c', 0x0C}));
}

TEST(DelayData, IntegersUseTheShortestForm) {
  // Counts: 63 -> 126 (one byte), 64 -> 128 (FF 80), -1 -> 1, -65 -> 129 (FF 81),
  // the extremes take eight bytes.
  struct Case {
    // A count n of zero or more is stored as 2n, a negative one as -2n - 1. Values up to 127 take
    // one byte; above that a first byte tells how many follow, counting down from 0xFF for one,
    // and the value comes with its highest byte first. So 300 becomes 600, which is 0x0258,
    // written FE 02 58.
    int64_t count;
    std::string tail;
  } cases[] = {
      {63, bytes({0x7E})},
      {64, bytes({0xFF, 0x80})},
      {-1, bytes({0x01})},
      {-65, bytes({0xFF, 0x81})},
      {300, bytes({0xFE, 0x02, 0x58})},
      {INT64_MAX, bytes({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
      {INT64_MIN, bytes({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    // With a single entry the count ends the file, so comparing the tail is enough.
    std::string file = EncodeDelay({{"a", c.count}});
    EXPECT_EQ(file.substr(file.size() - c.tail.size()), c.tail) << c.count;
    auto back = DecodeDelay(file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->at("a"), c.count);
  }
}

TEST(DelayData, RoundTripsLargeTables) {
  DelayTable table;
  for (int i = 0; i < 300; ++i) table["site" + std::to_string(i) + ".example"] = i % 7;
  table[std::string(200, 'x')] = 5;  // a name longer than 127 bytes
  std::string file = EncodeDelay(table);
  // Index 15 is the first byte behind the definition; 0xFE announces two bytes, as this table is
  // longer than 255.
  EXPECT_EQ(static_cast<uint8_t>(file[15]), 0xFE);  // the table length takes two bytes
  auto back = DecodeDelay(file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, table);
}

TEST(DelayData, ReadsTheKnownLayouts) {
  auto empty = DecodeDelay(kDefinition + bytes({0x04, 0xFF, 0x82, 0x00, 0x00}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  auto one = DecodeDelay(kDefinition + bytes({0x09, 0xFF, 0x82, 0x00, 0x01, 0x03, 'a', 'b', 'c', 0x0C}));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, (DelayTable{{"abc", 6}}));
}

TEST(DelayData, DamagedFilesAreErrors) {
  const std::string table = bytes({0x09, 0xFF, 0x82, 0x00, 0x01, 0x03, 'a', 'b', 'c', 0x02});
  // An entry takes at least two bytes, one for the name length and one for the count, so 5 bytes
  // cannot hold three entries. Type numbers are stored doubled, as counts are: 0x82 is 130 for 65,
  // 0x84 is 132 for 66. The first byte 0xF7 announces nine bytes, more than a 64-bit number has.
  struct Case {
    const char* what;
    std::string data;
    // Compared with the start of the error only, so a case may leave out the rest of the wording.
    std::string error;
  } cases[] = {
      {"zero bytes", "", "the file is empty"},
      {"definition cut", kDefinition.substr(0, 7), "truncated or damaged type definition"},
      {"definition only", kDefinition, "the table is missing after its type definition"},
      {"other file", "hello world, this is not a table", "the file does not start with"},
      {"table cut", kDefinition + table.substr(0, 6), "the table needs 9 bytes but only 5 follow"},
      {"trailing bytes", kDefinition + table + "x", "1 unexpected bytes after the table"},
      {"second table", kDefinition + table + table, "10 unexpected bytes after the table"},
      {"other type", kDefinition + bytes({0x04, 0xFF, 0x84, 0x00, 0x00}), "the table has type 66 instead of 65"},
      {"record value", kDefinition + bytes({0x04, 0xFF, 0x82, 0x01, 0x00}), "truncated or damaged table header"},
      {"count beyond data", kDefinition + bytes({0x09, 0xFF, 0x82, 0x00, 0x03, 0x03, 'a', 'b', 'c', 0x02}),
       "the table announces 3 entries, more than its 5 bytes can hold"},
      {"huge count", kDefinition + bytes({0x0C, 0xFF, 0x82, 0x00, 0xF8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "the table announces 9223372036854775807 entries"},
      {"name beyond data", kDefinition + bytes({0x09, 0xFF, 0x82, 0x00, 0x01, 0x09, 'a', 'b', 'c', 0x02}),
       "truncated or damaged name in entry 1"},
      {"huge name length",
       kDefinition + bytes({0x0C, 0xFF, 0x82, 0x00, 0x01, 0xFC, 0x7F, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}),
       "truncated or damaged name in entry 1"},
      {"length of nine bytes", kDefinition + bytes({0x0E, 0xFF, 0x82, 0x00, 0x01, 0xF7, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       "truncated or damaged name in entry 1"},
      {"count missing", kDefinition + bytes({0x09, 0xFF, 0x82, 0x00, 0x02, 0x01, 'a', 0x02, 0x01, 'b'}),
       "truncated or damaged count in entry 2"},
      {"bytes after entries", kDefinition + bytes({0x08, 0xFF, 0x82, 0x00, 0x01, 0x01, 'a', 0x02, 0x00}),
       "1 unexpected bytes after the last entry"},
      {"name twice", kDefinition + bytes({0x0A, 0xFF, 0x82, 0x00, 0x02, 0x01, 'a', 0x02, 0x01, 'a', 0x04}),
       "the name a appears twice"},
  };
  for (const auto& c : cases) {
    auto got = DecodeDelay(c.data);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.what << ": " << got.error();
  }
}

// Every truncation and many random mutations of valid files either decode or
// give an error; none may crash, hang or allocate beyond the input (run under
// the sanitizers to see the latter).
TEST(DelayData, RandomDamageNeverCrashes) {
  // The negative count, the count of several bytes and the name longer than 127 bytes put
  // different integer forms in the way of the damage.
  DelayTable table{{"a.example", 1}, {"b.example", 6}, {"c.example", -3}, {std::string(150, 'n'), 1 << 20}};
  const std::string file = EncodeDelay(table);
  // No prefix may pass for a whole file, not even the 15 bytes of the definition alone.
  for (size_t n = 0; n < file.size(); ++n) EXPECT_FALSE(DecodeDelay(file.substr(0, n))) << n;

  // The fixed seed gives the same damage in each run, so a failing round can be repeated.
  std::mt19937 rng(20240607);
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string damaged = file;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged[at] = static_cast<char>(rng()); break;
        // Near the end of the text erase takes fewer bytes than asked for.
        case 1: damaged.erase(at, 1 + rng() % 3); break;
        default: damaged.insert(at, 1, static_cast<char>(rng())); break;
      }
      // The next edit computes rng() % damaged.size(), which must not divide by zero.
      if (damaged.empty()) damaged = "x";
    }
    auto got = DecodeDelay(damaged);
    if (got) {
      ++decoded;
      // Two bytes are the smallest entry, so a larger table would hold entries the input never
      // had.
      EXPECT_LE(got->size(), damaged.size() / 2);
    } else {
      EXPECT_FALSE(got.error().empty());
    }
  }
  // Changing a count byte still gives a valid table now and then.
  EXPECT_GT(decoded, 0);
}
