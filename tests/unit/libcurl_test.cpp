// The loading of libcurl, which the HTTPS client does not link.
#include "platform/libcurl.h"

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::StartsWith;

namespace {

// Every member of the table is bound: one added to the struct and left out
// of the loading would be a null call in the middle of a download.
TEST(LibcurlLoading, BindsEveryFunctionOfTheTable) {
  using Slot = void (*)();
  static_assert(sizeof(platform::libcurl::Api) % sizeof(Slot) == 0);
  platform::libcurl::Api api{};
  ASSERT_TRUE(platform::libcurl::Open(platform::libcurl::Soname, api));
  Slot slots[sizeof api / sizeof(Slot)];
  std::memcpy(slots, &api, sizeof api);
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_NE(slots[i], nullptr) << "member " << i;
}

TEST(LibcurlLoading, LibraryMissingOrWithoutTheFunctionsIsAnError) {
  const struct {
    const char* soname;
    std::string start;  // the loader's own words follow
  } cases[] = {
      {"libcurl.so.999", "libcurl.so.999 could not be loaded: "},
      {"libc.so.6", "libc.so.6 lacks curl_global_init: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    platform::libcurl::Api api{};
    auto opened = platform::libcurl::Open(c.soname, api);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error(), StartsWith(c.start));
  }
}

// What the first request needs besides the library is made ready on the
// loader's thread, after the load, and the library is there as before.
TEST(LibcurlLoading, LoadAheadRunsItsFollowUpOnTheLoadersThread) {
  static std::promise<std::thread::id> ran;
  auto ranOn = ran.get_future();
  platform::libcurl::LoadAhead([] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(ranOn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(ranOn.get(), std::this_thread::get_id());
  auto loaded = platform::libcurl::Load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_NE((*loaded)->curl_easy_init, nullptr);
}

}  // namespace
