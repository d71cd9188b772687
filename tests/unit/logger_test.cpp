#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Logger, ValueForms) {
  EXPECT_EQ(logger::Message("a", 1, true), "a 1 true");
  EXPECT_EQ(logger::Message("ZOR/Veltoria version", 0.26, "(linux-amd64)"),
            "ZOR/Veltoria version 0.26 (linux-amd64)");
  EXPECT_EQ(logger::Message(1.0, 2.5, -0.125, 1e21), "1 2.5 -0.125 1e+21");
  EXPECT_EQ(logger::Message(int64_t{-7}, 42u, false), "-7 42 false");
  EXPECT_EQ(logger::Message(logger::Error{"boom"}), "boom");
  EXPECT_EQ(logger::Message(std::vector<std::string>{"a", "b"}, std::vector<std::string>{}), "[a b] []");
  EXPECT_EQ(logger::Message(), "");
}

TEST(Logger, SeparatorLooksAtTextSoFar) {
  EXPECT_EQ(logger::Message("a", "", "b"), "a  b");
  EXPECT_EQ(logger::Message("", "a"), "a");
  EXPECT_EQ(logger::Message("", "", "a", ""), "a ");
  EXPECT_EQ(logger::Message("- ", "site"), "-  site");
}

TEST(Logger, SyslogLineHasTraditionalLocalHeader) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-05 09:07:02 UTC
  long long t = 1796461622;
  EXPECT_EQ(logger::SyslogLine(6, 4242, t, "hello"), "<6>Dec  5 09:07:02 [ZOR/Veltoria][4242]: hello\n");
  EXPECT_EQ(logger::SyslogLine(3, 1, t + 10 * 86400, "x\n"), "<3>Dec 15 09:07:02 [ZOR/Veltoria][1]: x\n");
}
